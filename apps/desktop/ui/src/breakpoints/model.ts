// What the breakpoints window derives from a held hit: the countdown, header
// text, the body's kind, and the decision it sends back.
import type { BreakpointDecisionRequest, BreakpointHitEvent, BreakpointPatch, HeaderEntry } from "../platform/bindings";

export type Stage = "request" | "response";
export type BodyKind = "text" | "binary" | "empty" | "unknown";

export function stageOf(hit: BreakpointHitEvent): Stage {
  return String(hit.stage).toLowerCase() === "response" ? "response" : "request";
}

// ---- Headers ----------------------------------------------------------------

export type HeaderInput = HeaderEntry[] | Record<string, unknown> | null | undefined;

// One "name: value" line per header; list entries with a blank name are skipped.
export function headersToText(headers: HeaderInput): string {
  if (!headers) return "";
  const lines: string[] = [];
  if (Array.isArray(headers)) {
    for (const entry of headers) {
      if (!entry || typeof entry.name !== "string" || entry.name.trim() === "") continue;
      lines.push(`${entry.name}: ${String(entry.value ?? "")}`);
    }
  } else {
    for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${String(value ?? "")}`);
  }
  return lines.join("\n");
}

export function headerValue(headers: HeaderInput, name: string): string | null {
  if (!headers) return null;
  const wanted = name.toLowerCase();
  if (Array.isArray(headers)) {
    for (const entry of headers)
      if (entry && typeof entry.name === "string" && entry.name.toLowerCase() === wanted)
        return String(entry.value ?? "");
    return null;
  }
  for (const [key, value] of Object.entries(headers)) if (key.toLowerCase() === wanted) return String(value ?? "");
  return null;
}

// The edited text as a header list: a line is split at its first ":"; a line
// without one, or starting with one, and a blank name are dropped. Any line
// break (CR, LF or both) ends a line, so no value can carry one.
export function parseHeaderText(text: string): HeaderEntry[] {
  const entries: HeaderEntry[] = [];
  for (const raw of text.split(/\r\n|\r|\n/)) {
    const line = raw.trim();
    if (line === "") continue;
    const colon = line.indexOf(":");
    if (colon <= 0) continue;
    const name = line.slice(0, colon).trim();
    if (name === "") continue;
    entries.push({ name, value: line.slice(colon + 1).trim() });
  }
  return entries;
}

// The header names an HTTP/1 message may carry (RFC 9110 token characters).
const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
// Control characters other than tab cannot travel in a header value.
// eslint-disable-next-line no-control-regex
const BAD_VALUE = /[\u0000-\u0008\u000a-\u001f\u007f]/;

// Header lines that would be sent but cannot be written on the wire: the
// names and values the user has to fix before the decision can go.
export function invalidHeaders(entries: readonly HeaderEntry[]): string[] {
  const problems: string[] = [];
  for (const entry of entries) {
    if (!TOKEN.test(entry.name)) problems.push(`请求头名称无效：${entry.name}`);
    else if (BAD_VALUE.test(entry.value)) problems.push(`请求头 ${entry.name} 的值含有控制字符`);
  }
  return problems;
}

// ---- Body -------------------------------------------------------------------

export interface BodySnapshot {
  body_text?: string | null;
  body?: string | null;
  body_base64?: string | null;
  body_kind?: string | null;
  content_type?: string | null;
  headers?: HeaderInput;
}

const TEXTUAL_APPLICATION = new Set([
  "application/json",
  "application/javascript",
  "application/ecmascript",
  "application/xml",
  "application/x-www-form-urlencoded",
  "application/graphql",
  "application/yaml",
  "application/x-yaml",
  "application/x-ndjson",
  "application/problem+json",
  "application/ld+json",
  "application/atom+xml",
  "application/rss+xml",
  "application/soap+xml",
  "application/sql",
  "application/toml",
  "application/x-sh",
  "application/x-httpd-php",
  "application/rtf",
]);
const BINARY_PREFIXES = [
  "image/",
  "audio/",
  "video/",
  "font/",
  "application/octet-stream",
  "application/pdf",
  "application/zip",
  "application/gzip",
];

export function isTextualType(type: string): boolean {
  if (type === "") return false;
  return type.startsWith("text/") || type.includes("+json") || type.includes("+xml") || TEXTUAL_APPLICATION.has(type);
}

export function isBinaryType(type: string): boolean {
  if (type === "" || isTextualType(type)) return false;
  return BINARY_PREFIXES.some((prefix) => type.startsWith(prefix));
}

export function looksBinary(bytes: Uint8Array): boolean {
  const length = Math.min(bytes.length, 1024);
  if (length === 0) return false;
  let odd = 0;
  for (let i = 0; i < length; i += 1) {
    const byte = bytes[i];
    if (byte === 0) return true;
    if (byte < 9 || (byte >= 14 && byte <= 31) || byte === 127) odd += 1;
  }
  return odd / length > 0.3;
}

export function decodeBase64(text: string | null | undefined): Uint8Array | null {
  if (typeof text !== "string") return null;
  try {
    const binary = atob(text.replace(/\s+/g, ""));
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}

export function contentTypeOf(snapshot: BodySnapshot): string {
  const raw = snapshot.content_type || headerValue(snapshot.headers, "content-type") || "";
  return raw.toLowerCase().split(";")[0].trim();
}

export function decideKind(
  explicit: string | null | undefined,
  contentType: string,
  text: string,
  bytes: Uint8Array | null,
): BodyKind {
  if (explicit === "text" || explicit === "binary" || explicit === "empty") return explicit;
  if (bytes) {
    if (bytes.length === 0) return "empty";
    if (isBinaryType(contentType) || looksBinary(bytes)) return "binary";
    return "text";
  }
  if (text === "") return "empty";
  if (isBinaryType(contentType)) return "binary";
  if (isTextualType(contentType) || text !== "") return "text";
  return "unknown";
}

export interface BodyView {
  kind: BodyKind;
  text: string;
  bytes: Uint8Array | null;
  contentType: string;
  // Whether the snapshot holds all there is to show (no load needed).
  complete: boolean;
}

export function snapshotBody(snapshot: BodySnapshot | null | undefined): BodyView {
  const source = snapshot ?? {};
  const text = source.body_text ?? source.body ?? "";
  const contentType = contentTypeOf(source);
  const explicit = source.body_kind;
  const known = explicit === "text" || explicit === "binary" || explicit === "empty";
  const bytes = decodeBase64(source.body_base64);
  const kind = decideKind(explicit, contentType, text, bytes);
  const hasText = (source.body_text ?? source.body) != null;
  const complete = known && hasText && (kind !== "binary" || bytes !== null);
  return { kind, text, bytes, contentType, complete };
}

// The body again once its full bytes were loaded.
export function loadedBody(view: BodyView, loaded: Uint8Array): BodyView {
  const kind = decideKind(null, view.contentType, "", loaded);
  if (kind === "binary") return { ...view, kind, bytes: loaded, complete: true };
  if (kind === "empty") return { ...view, kind, text: "", bytes: loaded, complete: true };
  return { ...view, kind: "text", text: new TextDecoder().decode(loaded), bytes: loaded, complete: true };
}

// ---- The decision -----------------------------------------------------------

export interface Edits {
  method: string;
  url: string;
  statusCode: string;
  statusMessage: string;
  headersText: string;
  body: string;
  // A binary body is shown, never sent back.
  bodyIsBinary: boolean;
}

export function initialEdits(hit: BreakpointHitEvent, body: BodyView): Edits {
  const request = hit.request;
  const response = hit.response;
  const stage = stageOf(hit);
  const headers = stage === "request" ? request?.headers : response?.headers;
  return {
    method: (request?.method ?? "GET").toUpperCase(),
    url: request?.url ?? "",
    statusCode: response && response.status_code ? String(response.status_code) : "",
    statusMessage: response?.status_message ?? "",
    headersText: headersToText(headers),
    body: body.kind === "binary" ? "" : body.text,
    bodyIsBinary: body.kind === "binary",
  };
}

// The patch of "continue_with_patch": keys whose value would be empty are
// left out, so they mean "no change".
export function buildPatch(stage: Stage, edits: Edits): BreakpointPatch {
  const patch: BreakpointPatch = {};
  if (stage === "request") {
    const method = edits.method.trim();
    const url = edits.url.trim();
    if (method !== "") patch.method = method;
    if (url !== "") patch.url = url;
  } else {
    const code = Number(edits.statusCode.trim());
    if (edits.statusCode.trim() !== "" && Number.isInteger(code) && code > 0) patch.status_code = code;
    if (edits.statusMessage.trim() !== "") patch.status_message = edits.statusMessage;
  }
  const headers = parseHeaderText(edits.headersText);
  if (headers.length > 0) patch.headers = headers;
  if (!edits.bodyIsBinary && edits.body !== "") patch.body = edits.body;
  return patch;
}

// What keeps the patch from being sent, in the user's words; empty when it can go.
export function patchProblems(stage: Stage, edits: Edits): string[] {
  const problems = invalidHeaders(parseHeaderText(edits.headersText));
  if (stage === "request" && !isSendableUrl(edits.url.trim())) problems.unshift(`URL 无效：${edits.url.trim()}`);
  return problems;
}

// A request target the proxy can send: an absolute http(s) URL, or a path
// of the held request's host; no blanks or control characters (they would
// break the request line). Empty means "unchanged".
export function isSendableUrl(url: string): boolean {
  if (url === "") return true;
  // eslint-disable-next-line no-control-regex
  if (/[\s\u0000-\u001f\u007f]/.test(url)) return false;
  if (url.startsWith("/")) return true;
  try {
    const parsed = new URL(url);
    return (parsed.protocol === "http:" || parsed.protocol === "https:") && parsed.host !== "";
  } catch {
    return false;
  }
}

export type DecisionAction = BreakpointDecisionRequest["action"];

export function decision(
  hit: BreakpointHitEvent,
  action: DecisionAction,
  edits: Edits | null,
): BreakpointDecisionRequest {
  return {
    hit_id: hit.hit_id,
    action,
    patch: action === "continue_with_patch" && edits ? buildPatch(stageOf(hit), edits) : null,
  };
}

// ---- Display ----------------------------------------------------------------

export const REQUEST_METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"] as const;

export function methodChoices(current: string): string[] {
  const upper = current.toUpperCase();
  const list: string[] = [...REQUEST_METHODS];
  if (upper !== "" && !list.includes(upper)) list.push(upper);
  return list;
}

// The card's and the "URL" line's text: the URL, else the rule's name or id.
export function hitTitle(hit: BreakpointHitEvent): string {
  return hit.request?.url || hit.rule_name || hit.rule_id;
}

export function stageTitle(stage: Stage): string {
  return stage === "request" ? "请求断点" : "响应断点";
}

// The initial payload of the window: JSON text, an object, or a bare session id.
export function initialSessionId(payload: unknown): string | null {
  let value: unknown = payload;
  if (typeof value === "string") {
    const text = value.trim();
    if (text === "") return null;
    try {
      value = JSON.parse(text);
    } catch {
      return text;
    }
    if (typeof value === "string") return value.trim() || null;
  }
  if (value !== null && typeof value === "object" && "sessionId" in value) {
    const id = (value as { sessionId?: unknown }).sessionId;
    return typeof id === "string" && id !== "" ? id : null;
  }
  return null;
}
