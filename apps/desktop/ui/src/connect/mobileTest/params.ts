// Reading the hand-typed parameters of the command test page, and showing
// results without the secrets they may hold.
import type { Result } from "../../platform/bindings";
import { run } from "../../platform/commands";

// A parameter that cannot be read: the message names it.
export class ParamError extends Error {}

export function jsonParam<T = unknown>(name: string, text: string): T {
  try {
    return JSON.parse(text) as T;
  } catch (error) {
    const reason = error instanceof Error ? error.message : String(error);
    throw new ParamError(`参数 ${name} 不是有效的 JSON：${reason}`);
  }
}

// Empty means null.
export function optionalJsonParam<T = unknown>(name: string, text: string): T | null {
  return text.trim() === "" ? null : jsonParam<T>(name, text);
}

// A JSON object or array, not a bare value.
export function structuredParam<T = unknown>(name: string, text: string, kind: "object" | "array"): T {
  const value = jsonParam<unknown>(name, text);
  const ok =
    kind === "array" ? Array.isArray(value) : value !== null && typeof value === "object" && !Array.isArray(value);
  if (!ok) throw new ParamError(`参数 ${name} 必须是 JSON ${kind === "array" ? "数组" : "对象"}`);
  return value as T;
}

export function boolParam(name: string, text: string): boolean {
  const value = text.trim().toLowerCase();
  if (value === "true") return true;
  if (value === "false") return false;
  throw new ParamError(`参数 ${name} 只能是 true 或 false`);
}

export function optionalTextParam(text: string): string | null {
  const value = text.trim();
  return value === "" ? null : value;
}

export function requiredTextParam(name: string, text: string): string {
  const value = text.trim();
  if (value === "") throw new ParamError(`参数 ${name} 不能为空`);
  return value;
}

export function optionalPortParam(name: string, text: string): number | null {
  const value = text.trim();
  if (value === "" || value === "null") return null;
  const port = Number(value);
  if (!Number.isInteger(port) || port < 1 || port > 65535)
    throw new ParamError(`参数 ${name} 必须是 1-65535 的端口号或留空`);
  return port;
}

export function choiceParam<T extends string>(name: string, text: string, choices: readonly T[]): T {
  const value = text.trim();
  const found = choices.find((choice) => choice.toLowerCase() === value.toLowerCase());
  if (!found) throw new ParamError(`参数 ${name} 只能是 ${choices.join(" / ")}`);
  return found;
}

// "Disabled" as it is, anything else as JSON.
export function modeParam<T>(name: string, text: string): T {
  return (text.trim() === "Disabled" ? "Disabled" : jsonParam<T>(name, text)) as T;
}

export function listParam(text: string): string[] {
  return text
    .split(",")
    .map((part) => part.trim())
    .filter((part) => part !== "");
}

export function byteListParam(name: string, text: string): number[] {
  return listParam(text).map((part) => {
    const byte = Number(part);
    if (!Number.isInteger(byte) || byte < 0 || byte > 255)
      throw new ParamError(`参数 ${name} 的 "${part}" 不是 0-255 的字节值`);
    return byte;
  });
}

// The data of an "ok" result; the error text of an "error" one is thrown, as
// is a failed call's own message. The page shows it; nothing goes to the console.
export async function unwrap<T>(call: Promise<Result<T, string>>): Promise<T> {
  let failure = "";
  const data = await run(call, {
    fallback: "(empty error)",
    log: false,
    thrownMessage: true,
    report: (text) => (failure = text),
  });
  if (data === undefined) throw new Error(failure);
  return data;
}

const MASK = "••••••";
const SECRET_KEY = /^(password|passwd|pass|secret)$/i;
// user:password@ in a proxy address or URL.
const URL_USERINFO = /(\b[a-z][a-z0-9+.-]*:\/\/[^\s/:@]+:)[^\s/@]+@/gi;

// A copy of `value` with every password-like field and every password inside
// an address replaced by a mask: results such as the stored configuration
// carry the upstream proxy's credentials.
export function maskSecrets(value: unknown): unknown {
  if (typeof value === "string") return value.replace(URL_USERINFO, `$1${MASK}@`);
  if (value instanceof Uint8Array) return bytesText(value);
  if (Array.isArray(value)) return value.map(maskSecrets);
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [key, inner] of Object.entries(value)) {
      out[key] = SECRET_KEY.test(key) && typeof inner === "string" && inner !== "" ? MASK : maskSecrets(inner);
    }
    return out;
  }
  return value;
}

// A line break, a tab and the printable characters: what reads as text.
const CONTROL = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/;
const HEX_ROW = 16;

// Bytes as their UTF-8 text when they are that, else as a hex listing
// (offset, sixteen bytes a row).
export function bytesText(bytes: Uint8Array): string {
  try {
    const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    if (!CONTROL.test(text)) return text;
  } catch {
    // Not UTF-8: the listing.
  }
  const rows: string[] = [];
  for (let offset = 0; offset < bytes.length; offset += HEX_ROW) {
    let row = offset.toString(16).padStart(8, "0") + " ";
    for (const byte of bytes.subarray(offset, offset + HEX_ROW)) row += ` ${byte.toString(16).padStart(2, "0")}`;
    rows.push(row);
  }
  return rows.join("\n");
}

// A byte result as the wire gives it (a list of numbers or a Uint8Array).
export function asBytes(value: unknown): unknown {
  if (Array.isArray(value) && value.every((n) => Number.isInteger(n) && n >= 0 && n <= 255))
    return Uint8Array.from(value as number[]);
  return value;
}

export function resultText(value: unknown): string {
  if (value instanceof Uint8Array) return bytesText(value);
  const text = JSON.stringify(maskSecrets(value ?? null), null, 2);
  return text === undefined ? String(value) : text;
}
