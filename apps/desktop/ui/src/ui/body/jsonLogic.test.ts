// @vitest-environment node
import { createRequire } from "node:module";

import { describe, expect, test } from "vitest";

import { applyJsonFilter, formatJsonText, type JqRunner, sortJsonKeys } from "./jsonLogic";

// The real jq build, as the interface ships it (here through its Node path).
const require = createRequire(import.meta.url);
const jqModule = require("jq-web") as Promise<{
  raw: (input: string, program: string, flags: string[]) => string | undefined;
}>;
const jq: JqRunner = async (input, program) => (await jqModule).raw(input, program, ["-c"]) ?? "";

const doc = JSON.stringify([
  { id: 1, name: "a" },
  { id: 2, name: "b" },
]);

describe("jq", () => {
  test.each([
    ["one output is itself", ".[0].id", "1"],
    ["two outputs show an array of both", ".[].id", "[\n  1,\n  2\n]"],
    ["no output prints null", "empty", "null"],
    [
      "an array output is not flattened",
      "[.[].id], [.[].name]",
      '[\n  [\n    1,\n    2\n  ],\n  [\n    "a",\n    "b"\n  ]\n]',
    ],
  ])("%s", async (_name, program, text) => {
    expect(await applyJsonFilter(doc, { tool: "jq", expression: program }, jq)).toEqual({ ok: true, text });
  });

  test("a syntax error is a failure with jq's message, and jq still works after it", async () => {
    const failed = await applyJsonFilter(doc, { tool: "jq", expression: ".[] |||" }, jq);
    expect(failed.ok).toBe(false);
    if (!failed.ok) expect(failed.error).toMatch(/syntax error/);
    expect(await applyJsonFilter(doc, { tool: "jq", expression: "length" }, jq)).toEqual({ ok: true, text: "2" });
  });

  test("a runner that fails without a message gives the fixed text", async () => {
    const broken: JqRunner = () => Promise.reject(new Error(""));
    expect(await applyJsonFilter(doc, { tool: "jq", expression: "." }, broken)).toEqual({
      ok: false,
      error: "jq 过滤失败",
    });
  });
});

describe("JSONPath", () => {
  test.each([
    ["$..id", "[\n  1,\n  2\n]"],
    ["$[0].name", '[\n  "a"\n]'],
    ["$.nothing", "[]"],
  ])("%s", async (path, text) => {
    expect(await applyJsonFilter(doc, { tool: "jsonpath", expression: path }, jq)).toEqual({ ok: true, text });
  });

  test("script expressions are not evaluated", async () => {
    const outcome = await applyJsonFilter(doc, { tool: "jsonpath", expression: "$[?(@.id > 1)]" }, jq);
    expect(outcome.ok).toBe(false);
  });
});

describe("JSON input and formatting", () => {
  test("no filter re-indents; invalid JSON is a failure, not a result", async () => {
    expect(await applyJsonFilter('{"a":1}', { tool: "none", expression: ".x" }, jq)).toEqual({
      ok: true,
      text: '{\n  "a": 1\n}',
    });
    expect(await applyJsonFilter('{"a":1}', { tool: "jq", expression: "  " }, jq)).toEqual({
      ok: true,
      text: '{\n  "a": 1\n}',
    });
    const bad = await applyJsonFilter("{bad", { tool: "jq", expression: "." }, jq);
    expect(bad.ok).toBe(false);
  });

  test("sorting keys recursively and formatting", () => {
    expect(JSON.stringify(sortJsonKeys({ b: 1, a: [{ d: 1, c: 2 }] }))).toBe('{"a":[{"c":2,"d":1}],"b":1}');
    expect(formatJsonText('{"a":[1]}')).toBe('{\n  "a": [\n    1\n  ]\n}');
    expect(formatJsonText("not json")).toBe("not json");
    expect(formatJsonText("")).toBe("");
  });
});
