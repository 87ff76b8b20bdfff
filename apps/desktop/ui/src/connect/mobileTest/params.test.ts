import { describe, expect, test } from "vitest";

import { leftOutOfRunAll, runAllItems, TEST_GROUPS } from "./items";
import {
  asBytes,
  boolParam,
  byteListParam,
  choiceParam,
  jsonParam,
  listParam,
  maskSecrets,
  modeParam,
  optionalJsonParam,
  optionalPortParam,
  resultText,
  structuredParam,
  unwrap,
} from "./params";

describe("parameters", () => {
  test.each([
    ["rules", "[1,", /^参数 rules 不是有效的 JSON：/],
    ["rule", "{name: 1}", /^参数 rule 不是有效的 JSON：/],
    ["config", "", /^参数 config 不是有效的 JSON：/],
  ])("%s %j is not JSON", (name, text, message) => {
    expect(() => jsonParam(name, text)).toThrow(message);
  });

  test.each([
    ["[]", "object", "参数 rule 必须是 JSON 对象"],
    ["3", "array", "参数 rule 必须是 JSON 数组"],
    ["null", "object", "参数 rule 必须是 JSON 对象"],
  ] as const)("%s where a %s is wanted", (text, kind, message) => {
    expect(() => structuredParam("rule", text, kind)).toThrow(message);
  });

  test("empty optional JSON is null", () => {
    expect(optionalJsonParam("filter", "  ")).toBeNull();
    expect(optionalJsonParam("filter", '{"limit":5}')).toEqual({ limit: 5 });
  });

  test.each([
    ["true", true],
    [" FALSE ", false],
  ])("flag %j", (text, value) => expect(boolParam("paused", text)).toBe(value));

  test("a flag that is neither", () =>
    expect(() => boolParam("paused", "yes")).toThrow("参数 paused 只能是 true 或 false"));

  test.each([
    ["", null],
    ["null", null],
    ["8080", 8080],
  ])("port %j", (text, value) => expect(optionalPortParam("port", text)).toBe(value));

  test.each(["0", "70000", "80a"])("port %j is refused", (text) =>
    expect(() => optionalPortParam("port", text)).toThrow("参数 port"),
  );

  test("choices are matched without case and given in their own spelling", () => {
    expect(choiceParam("bodyType", "response", ["Request", "Response"] as const)).toBe("Response");
    expect(() => choiceParam("format", "Xml", ["Json", "Har", "Pcap"] as const)).toThrow(
      "参数 format 只能是 Json / Har / Pcap",
    );
  });

  test("a list mode is Disabled or JSON", () => {
    expect(modeParam("mode", "Disabled")).toBe("Disabled");
    expect(modeParam("mode", '{"Whitelist":[]}')).toEqual({ Whitelist: [] });
    expect(() => modeParam("mode", "Whitelist")).toThrow(/^参数 mode 不是有效的 JSON/);
  });

  test("lists are split on commas and trimmed", () => {
    expect(listParam(" a.test, b.test ,,c.test ")).toEqual(["a.test", "b.test", "c.test"]);
    expect(byteListParam("body", "104, 105")).toEqual([104, 105]);
    expect(() => byteListParam("body", "1, 256")).toThrow('参数 body 的 "256" 不是 0-255 的字节值');
  });

  test("an error result is thrown with its text", async () => {
    await expect(unwrap(Promise.resolve({ status: "error", error: "无效的规则" }))).rejects.toThrow("无效的规则");
    await expect(unwrap(Promise.resolve({ status: "ok", data: 3 }))).resolves.toBe(3);
  });
});

describe("results", () => {
  test("the upstream proxy's password is masked wherever it sits", () => {
    const config = {
      port: 8800,
      downstream_proxy: { host: "127.0.0.1", port: 3128, auth: { username: "alice", password: "hunter2" } },
      proxyUrl: "http://alice:hunter2@127.0.0.1:3128",
      list: [{ Password: "s3cret" }, { password: "" }],
    };
    const shown = resultText(config);
    expect(shown).not.toContain("hunter2");
    expect(shown).not.toContain("s3cret");
    expect(maskSecrets(config)).toEqual({
      port: 8800,
      downstream_proxy: { host: "127.0.0.1", port: 3128, auth: { username: "alice", password: "••••••" } },
      proxyUrl: "http://alice:••••••@127.0.0.1:3128",
      list: [{ Password: "••••••" }, { password: "" }],
    });
  });

  test.each([
    ["UTF-8 text as itself", [60, 104, 49, 62, 10], "<h1>\n"],
    ["bytes that are not text as a hex listing", [0, 1, 255], "00000000  00 01 ff"],
    ["a control character makes it binary", [104, 105, 7], "00000000  68 69 07"],
  ])("bytes: %s", (_name, bytes, expected) => {
    expect(resultText(Uint8Array.from(bytes))).toBe(expected);
    expect(resultText(asBytes(bytes))).toBe(expected);
    expect(resultText({ body: Uint8Array.from(bytes) })).toBe(JSON.stringify({ body: expected }, null, 2));
  });

  test("results are indented by two, nothing as null", () => {
    expect(resultText({ a: 1 })).toBe('{\n  "a": 1\n}');
    expect(resultText(undefined)).toBe("null");
  });
});

describe("the table", () => {
  test("Run All takes only the items without parameters, in table order, never the exit nor what changes things", () => {
    const names = runAllItems().map((entry) => entry.command);
    const all = TEST_GROUPS.flatMap((group) => group.items);
    const changing = leftOutOfRunAll().map((entry) => entry.command);
    expect(changing).toEqual([
      "stop_proxy",
      "restart_proxy",
      "disable_system_proxy",
      "install_root_ca",
      "clear_sessions",
      "clear_unsaved_sessions",
    ]);
    expect(names).toEqual(
      all
        .filter(
          (entry) => entry.params.length === 0 && entry.command !== "confirm_exit" && !changing.includes(entry.command),
        )
        .map((entry) => entry.command),
    );
    expect(names).not.toContain("set_proxy_paused");
    expect(names).not.toContain("confirm_exit");
    expect(names[0]).toBe("start_proxy");
  });

  test("every command appears once", () => {
    const names = TEST_GROUPS.flatMap((group) => group.items.map((entry) => entry.command));
    expect(new Set(names).size).toBe(names.length);
    expect(names).toHaveLength(67);
  });
});
