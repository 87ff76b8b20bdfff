import { describe, expect, test } from "vitest";

import { checkPortInput, clientHost } from "./port";

const EMPTY = { ok: false, message: "请输入代理端口" };
const RANGE = { ok: false, message: "端口号需在 1 到 65535 之间" };

describe("checkPortInput", () => {
  test.each([
    ["", EMPTY],
    ["   ", EMPTY],
    ["0", RANGE],
    ["70000", RANGE],
    ["65536", RANGE],
    ["abc", RANGE],
    ["-1", RANGE],
    ["1.5", RANGE],
    ["1e3", RANGE],
    ["8801", { ok: true, port: 8801 }],
    [" 8801 ", { ok: true, port: 8801 }],
    ["1", { ok: true, port: 1 }],
    ["65535", { ok: true, port: 65535 }],
    ["08800", { ok: true, port: 8800 }],
  ])("%j", (text, expected) => {
    expect(checkPortInput(text)).toEqual(expected);
  });
});

describe("clientHost", () => {
  test.each([
    ["0.0.0.0", "127.0.0.1"],
    ["", "127.0.0.1"],
    ["127.0.0.1", "127.0.0.1"],
    ["192.168.1.4", "192.168.1.4"],
  ])("%j -> %j", (host, expected) => {
    expect(clientHost(host)).toBe(expected);
  });
});
