import { describe, expect, test } from "vitest";

import { formatJsonText, indexJson, jsonLine, reindexAfterEdit } from "./jsonFormat";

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

describe("the lines after an edit", () => {
  const DOCUMENT = '{"a": [1, 22, {"k": "text", "n": null}], "b": true, "c": -3.5e2}';
  const edit = (at: number, remove: number, insert: string) =>
    DOCUMENT.slice(0, at) + insert + DOCUMENT.slice(at + remove);
  const at = (needle: string) => DOCUMENT.indexOf(needle);

  test.each([
    ["a digit typed after a number", edit(at("22") + 2, 0, "7")],
    ["a digit typed before a number", edit(at("22"), 0, "5")],
    ["a number shortened", edit(at("22"), 1, "")],
    ["letters typed in a string", edit(at("text") + 2, 0, "xyz")],
    ["an escape typed in a key", edit(at('"k"') + 1, 0, "\\n")],
    ["an exponent changed", edit(at("e2") + 1, 1, "-12")],
    ["true becomes false", edit(at("true"), 4, "false")],
  ])("%s: the lines are those of a whole read", (_name, next) => {
    const before = indexJson(DOCUMENT);
    if (!before.ok) throw new Error(before.message);
    const after = reindexAfterEdit(DOCUMENT, before.lines, next);
    const whole = indexJson(next);
    if (!whole.ok) throw new Error(whole.message);
    expect(after).not.toBeNull();
    expect([...after!.starts]).toEqual([...whole.lines.starts.slice(0, whole.lines.count)]);
    expect([...after!.shapes]).toEqual([...whole.lines.shapes.slice(0, whole.lines.count)]);
  });

  test.each([
    ["a quote typed in a string", edit(at("text") + 2, 0, '"')],
    ["a comma typed in a number", edit(at("22") + 1, 0, ",")],
    ["a number removed", edit(at("22"), 2, "")],
    ["a leading zero", edit(at("22"), 0, "0")],
    ["an edit across two values", edit(at("22"), 6, "9")],
    ["a space typed between values", edit(at(", 22"), 0, " ")],
    ["a brace removed", edit(at("{"), 1, "")],
  ])("%s is read whole", (_name, next) => {
    const before = indexJson(DOCUMENT);
    if (!before.ok) throw new Error(before.message);
    expect(reindexAfterEdit(DOCUMENT, before.lines, next)).toBeNull();
  });
});
