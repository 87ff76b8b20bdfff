// The JSON view's filters (jq, JSONPath) and formatting.
import { JSONPath } from "jsonpath-plus";

export type JsonFilterTool = "none" | "jq" | "jsonpath";

export interface JsonFilter {
  tool: JsonFilterTool;
  expression: string;
}

export const NO_FILTER: JsonFilter = { tool: "none", expression: "" };

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

// Runs a jq program over a JSON text and gives its outputs, one per line of
// compact JSON.
export type JqRunner = (input: string, program: string) => Promise<string>;

export type FilterOutcome = { ok: true; text: string } | { ok: false; error: string };

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return "";
}

// jq's own message without the runner's "Non-zero exit code" line.
export function jqErrorText(error: unknown): string {
  const text = messageOf(error)
    .split("\n")
    .filter((line) => !/^Non-zero exit code/.test(line))
    .join("\n")
    .trim();
  return text;
}

export function isFilterActive(filter: JsonFilter): boolean {
  return filter.tool !== "none" && filter.expression.trim() !== "";
}

// The filtered JSON text, indented by 2 spaces: jq gives every output (one
// as itself, several as an array, none as null); JSONPath the array of all
// matches, with script evaluation off.
export async function applyJsonFilter(text: string, filter: JsonFilter, jq: JqRunner): Promise<FilterOutcome> {
  let value: JsonValue;
  try {
    value = JSON.parse(text) as JsonValue;
  } catch (error) {
    return { ok: false, error: messageOf(error) || "内容不是有效 JSON" };
  }
  if (!isFilterActive(filter)) return { ok: true, text: JSON.stringify(value, null, 2) };
  const expression = filter.expression.trim();
  if (filter.tool === "jq") {
    let output: string;
    try {
      output = await jq(JSON.stringify(value), expression);
    } catch (error) {
      return { ok: false, error: jqErrorText(error) || "jq 过滤失败" };
    }
    try {
      const outputs = output
        .split("\n")
        .filter((line) => line.trim() !== "")
        .map((line) => JSON.parse(line) as JsonValue);
      const result = outputs.length === 0 ? null : outputs.length === 1 ? outputs[0] : outputs;
      return { ok: true, text: JSON.stringify(result, null, 2) };
    } catch {
      return { ok: false, error: "jq 过滤失败" };
    }
  }
  try {
    const matches = JSONPath({ path: expression, json: value as object, wrap: true, eval: false }) as
      JsonValue[] | undefined;
    return { ok: true, text: JSON.stringify(matches ?? null, null, 2) };
  } catch (error) {
    return { ok: false, error: messageOf(error) || "过滤失败，请检查语法" };
  }
}

// Every object's keys sorted recursively in locale order.
export function sortJsonKeys(value: JsonValue): JsonValue {
  if (Array.isArray(value)) return value.map(sortJsonKeys);
  if (value !== null && typeof value === "object") {
    const out: { [key: string]: JsonValue } = {};
    for (const key of Object.keys(value).sort((a, b) => a.localeCompare(b))) out[key] = sortJsonKeys(value[key]);
    return out;
  }
  return value;
}

// Valid JSON re-indented by 2 spaces; anything else unchanged.
export function formatJsonText(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}
