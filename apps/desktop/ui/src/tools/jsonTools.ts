// The JSON preview and the JSON-to-TypeScript generator.
import JsonToTS from "json-to-ts";

export const JSON_PARSE_FAILED = "JSON 解析失败";

export type JsonPreview = { ok: true; formatted: string } | { ok: false; message: string };

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// The input parsed and written again with 2-space indentation; empty input
// gives empty output.
export function previewJson(input: string): JsonPreview {
  if (input.trim() === "") return { ok: true, formatted: "" };
  try {
    return { ok: true, formatted: JSON.stringify(JSON.parse(input), null, 2) };
  } catch (error) {
    return { ok: false, message: messageOf(error) };
  }
}

export const DEFAULT_JSON_TS_INPUT = JSON.stringify({ name: "vantrel", version: "1.0.0" }, null, 2);

export type TypeScriptResult = { ok: true; code: string } | { ok: false; message: string };

// The interfaces the generator makes for the input, separated by blank lines.
export function jsonToTypeScript(input: string): TypeScriptResult {
  let value: unknown;
  try {
    value = JSON.parse(input);
  } catch (error) {
    return { ok: false, message: `${JSON_PARSE_FAILED}: ${messageOf(error)}` };
  }
  try {
    return { ok: true, code: JsonToTS(value).join("\n\n") };
  } catch (error) {
    return { ok: false, message: messageOf(error) };
  }
}

export type FormatResult = { ok: true; text: string } | { ok: false; message: string };

export function formatJson(input: string): FormatResult {
  try {
    return { ok: true, text: JSON.stringify(JSON.parse(input), null, 2) };
  } catch (error) {
    return { ok: false, message: `${JSON_PARSE_FAILED}: ${messageOf(error)}` };
  }
}
