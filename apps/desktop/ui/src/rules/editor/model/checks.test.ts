import { describe, expect, test } from "vitest";

import { parsePortText } from "./checks";

describe("host, port and header checks", () => {
  test.each([
    ["", { port: null }],
    ["8080", { port: { type: "single", value: 8080 } }],
    ["80-443", { port: { type: "range", value: [80, 443] } }],
    ["80，443, 8080", { port: { type: "list", value: [80, 443, 8080] } }],
    ["0", { error: "端口格式无效" }],
    ["70000", { error: "端口格式无效" }],
    ["443-80", { error: "端口范围格式无效" }],
    ["80,x", { error: "端口列表格式无效" }],
  ])("port text %j", (text, result) => expect(parsePortText(text)).toEqual(result));
});
