import { describe, expect, test } from "vitest";

import { formatJsonText, indexJson, jsonLine } from "./jsonFormat";

// Documents whose numbers a double holds: the indented form is JSON.stringify's.
const ORDINARY = [
  '{"a":[1,{"b":null}],"c":"x"}',
  " [ ] ",
  '{"a":{}, "b" : [ ] , "c":[[]],"d":[{}]}',
  '"\\u00e9\\/\\n\\"\\\\"',
  '{"nested":{"deeper":{"deepest":[true,false,null,-0.5,3]}}}',
  "[\r\n\t1 ,\n 2 ]",
  '{"a":1,"b":2}',
];

describe("the indented form of JSON", () => {
  test.each(ORDINARY)("%j reads as JSON.stringify writes it", (text) => {
    expect(formatJsonText(text)).toEqual({ ok: true, formatted: JSON.stringify(JSON.parse(text), null, 2) });
  });

  test.each([
    ["an integer past 2^53", "[12345678901234567890]", "[\n  12345678901234567890\n]"],
    ["digits past a double's", '{"pi":3.14159265358979323846}', '{\n  "pi": 3.14159265358979323846\n}'],
    ["an exponent past a double's range", "1e400", "1e400"],
    ["a number as written", '{"n": 1.0E+2}', '{\n  "n": 1.0E+2\n}'],
  ])("%s keeps its text", (_name, text, formatted) => {
    expect(formatJsonText(text)).toEqual({ ok: true, formatted });
  });

  test.each(['{"a":', "{'a': 1}", "[1,]", "01", '"\\x"', "tru", "[1 2]", '{"a":1}}', '"a\tb"', "{1:2}"])(
    "%j is refused with the parser's own words",
    (text) => {
      let message = "";
      try {
        JSON.parse(text);
      } catch (error) {
        message = (error as Error).message;
      }
      expect(formatJsonText(text)).toEqual({ ok: false, message });
    },
  );

  test("depth costs no call stack", () => {
    const text = `${"[".repeat(100000)}${"]".repeat(100000)}`;
    const index = indexJson(text);
    expect(index.ok && index.lines.count).toBe(199999);
    expect(index.ok && jsonLine(text, index.lines, 99999)).toBe(`${"  ".repeat(99999)}[]`);
  });

  test("a line is written alone, where it is drawn", () => {
    const text = '{"k": [1, {"x": "y"}], "z": {}}';
    const index = indexJson(text);
    if (!index.ok) throw new Error(index.message);
    const lines = Array.from({ length: index.lines.count }, (_, line) => jsonLine(text, index.lines, line));
    expect(lines).toEqual(["{", '  "k": [', "    1,", "    {", '      "x": "y"', "    }", "  ],", '  "z": {}', "}"]);
  });

  test("an empty text has no lines", () => {
    const index = indexJson("  \n ");
    expect(index.ok && index.lines.count).toBe(0);
    expect(formatJsonText("")).toEqual({ ok: true, formatted: "" });
  });
});
