// What the body viewer decides before it draws: the view type, the content
// encoding, the bytes and their text, the size gate and the decode cache key.
import type { InlineBody } from "../../models/session";

export type ViewType =
  | "text"
  | "json"
  | "hex"
  | "xml"
  | "html"
  | "css"
  | "javascript"
  | "image"
  | "video"
  | "audio"
  | "font"
  | "pdf"
  | "yaml"
  | "http"
  | "textplain"
  | "unknown";

export const VIEW_TYPE_LABELS: Record<ViewType, string> = {
  text: "Text",
  json: "JSON",
  hex: "Hex",
  xml: "XML",
  html: "HTML",
  css: "CSS",
  javascript: "JS",
  image: "Image",
  video: "Video",
  audio: "Audio",
  font: "Font",
  pdf: "PDF",
  yaml: "YAML",
  http: "HTTP",
  textplain: "Text",
  unknown: "Text",
};

export function viewTypeLabel(type: string): string {
  return (VIEW_TYPE_LABELS as Record<string, string>)[type] ?? type.toUpperCase();
}

export const BODY_PREVIEW_HIDE_THRESHOLD_BYTES = 5 * 1024 * 1024;
export const EXPRESSION_DEBOUNCE_MS = 300;

export function inferViewTypeFromContentType(contentType: string | null | undefined): ViewType {
  const type = (contentType ?? "").trim().toLowerCase();
  if (type === "") return "text";
  if (type.includes("application/json") || type.includes("+json")) return "json";
  if (type.includes("text/html")) return "html";
  if (type.includes("text/css")) return "css";
  if (type.includes("javascript") || type.includes("ecmascript")) return "javascript";
  if (type.includes("xml")) return "xml";
  if (type.includes("yaml") || type.includes("yml")) return "yaml";
  if (
    type.includes("application/x-www-form-urlencoded") ||
    type.includes("multipart/form-data") ||
    type.startsWith("text/")
  ) {
    return "text";
  }
  if (type.startsWith("image/")) return "image";
  if (type.startsWith("audio/")) return "audio";
  if (type.startsWith("video/")) return "video";
  if (type.includes("pdf")) return "pdf";
  if (type.startsWith("font/")) return "font";
  if (type.includes("application/octet-stream") || type.startsWith("application/")) return "hex";
  return "text";
}

// The view switch: the inferred and the current type (unless text or hex),
// then text and hex, without repeats.
export function buildViewTypeOptions(inferred: ViewType, current: ViewType): ViewType[] {
  const out: ViewType[] = [];
  const add = (type: ViewType) => {
    if (!out.includes(type)) out.push(type);
  };
  if (inferred !== "text" && inferred !== "hex") add(inferred);
  if (current !== "text" && current !== "hex") add(current);
  add("text");
  add("hex");
  return out;
}

export type BodyEncoding = "gzip" | "brotli" | "deflate";

export function parseContentEncoding(value: string | null | undefined): BodyEncoding | null {
  const text = (value ?? "").toLowerCase();
  if (text.includes("gzip")) return "gzip";
  if (text.includes("br")) return "brotli";
  if (text.includes("deflate")) return "deflate";
  return null;
}

// A body as bytes: a list of byte values becomes a byte array (values outside
// 0..255 are cut to their low 8 bits, as a byte array would); a text is its
// UTF-8 encoding.
export function bodyBytes(body: InlineBody | null | undefined): Uint8Array {
  if (body === null || body === undefined) return new Uint8Array(0);
  if (typeof body === "string") return new TextEncoder().encode(body);
  if (body instanceof Uint8Array) return body;
  return Uint8Array.from(body);
}

// A body value kept as it came: a text stays a text, the rest are bytes.
export function normalizeBody(body: InlineBody | null | undefined): string | Uint8Array | null {
  if (body === null || body === undefined) return null;
  if (typeof body === "string") return body;
  return bodyBytes(body);
}

export function bodyByteLength(body: string | Uint8Array | null | undefined): number {
  if (body === null || body === undefined) return 0;
  if (typeof body === "string") return new TextEncoder().encode(body).length;
  return body.length;
}

export function isBodyEmpty(body: InlineBody | null | undefined): boolean {
  if (body === null || body === undefined) return true;
  return body.length === 0;
}

const utf8 = new TextDecoder("utf-8");

// The text of a body: invalid UTF-8 sequences become U+FFFD, never an error.
export function bodyText(body: string | Uint8Array | null | undefined): string {
  if (body === null || body === undefined) return "";
  if (typeof body === "string") return body;
  return utf8.decode(body);
}

export function exceedsPreviewLimit(body: string | Uint8Array | null | undefined): boolean {
  return bodyByteLength(body) > BODY_PREVIEW_HIDE_THRESHOLD_BYTES;
}

// h starts at n and takes (h * 33 + b) mod 2^32 over the first 16 and the
// last min(16, n - 16) bytes.
export function fingerprintBytes(bytes: Uint8Array): string {
  const n = bytes.length;
  if (n === 0) return "0";
  let h = n >>> 0;
  const head = Math.min(16, n);
  for (let i = 0; i < head; i += 1) h = (Math.imul(h, 33) + bytes[i]) >>> 0;
  const tail = Math.min(16, n - 16);
  for (let i = n - Math.max(0, tail); tail > 0 && i < n; i += 1) h = (Math.imul(h, 33) + bytes[i]) >>> 0;
  return `${n}:${h.toString(16)}`;
}

// The fingerprint alone tells two bodies apart only when their lengths or
// ends differ: the key names the body's owner (a session and its part) too.
export function decodeCacheKey(owner: string, encoding: BodyEncoding, bytes: Uint8Array): string {
  return `${owner}\u0000${encoding}:${fingerprintBytes(bytes)}`;
}

// The Content-Type without its parameters; null when there is none.
export function mediaType(contentType: string | null | undefined): string | null {
  const type = (contentType ?? "").split(";")[0].trim();
  return type === "" ? null : type;
}

// Where a body lives, from the row's storage field: a path means a body file.
export function storageHint(bodyPath: string | null | undefined): "file" | "inline" {
  const value = (bodyPath ?? "").trim().toLowerCase();
  return value === "" || value === "memory" || value === "inline" || value === "none" ? "inline" : "file";
}

export function exportFileName(direction: "request" | "response", sessionId: string): string {
  return `${direction}-body-${sessionId}.bin`;
}
