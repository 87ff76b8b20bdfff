// Reading a launcher result's metadata: the record it should be, and its
// text and number fields, each checked for its type.
import type { JsonValue } from "../../platform/bindings";

export type Meta = Record<string, JsonValue>;

export function asRecord(value: JsonValue | null | undefined): Meta | null {
  return value !== null && value !== undefined && typeof value === "object" && !Array.isArray(value)
    ? (value as Meta)
    : null;
}
export function text(meta: Meta, key: string): string | null {
  const value = meta[key];
  return typeof value === "string" ? value : null;
}
export function number(meta: Meta, key: string): number | null {
  const value = meta[key];
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}
export function texts(meta: Meta, keys: readonly string[]): Record<string, string> | null {
  const out: Record<string, string> = {};
  for (const key of keys) {
    const value = text(meta, key);
    if (value === null) return null;
    out[key] = value;
  }
  return out;
}
