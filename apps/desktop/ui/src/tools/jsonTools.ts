// The JSON preview and the JSON-to-TypeScript generator.
import JsonToTS from "json-to-ts";

import { formatJsonText } from "./jsonFormat";

export const JSON_PARSE_FAILED = "JSON 解析失败";

export type JsonPreview = { ok: true; formatted: string } | { ok: false; message: string };

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// The input written again with 2-space indentation, numbers as written;
// empty input gives empty output.
export function previewJson(input: string): JsonPreview {
  return formatJsonText(input);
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

// "Format JSON": unlike the preview, an empty input is not JSON.
export function formatJson(input: string): FormatResult {
  const result: JsonPreview = input.trim() === "" ? { ok: false, message: parseMessage(input) } : formatJsonText(input);
  return result.ok
    ? { ok: true, text: result.formatted }
    : { ok: false, message: `${JSON_PARSE_FAILED}: ${result.message}` };
}

function parseMessage(input: string): string {
  try {
    JSON.parse(input);
    return "";
  } catch (error) {
    return messageOf(error);
  }
}
