// The request composer's state and the request it sends: URL and query rows
// kept in step, the body built from the body tab, the checks before a send,
// and the single-line cURL form of the request.
import type { SendRequestParams, SendRequestResponse } from "../platform/bindings";
import { clientHost } from "../models/port";
import { filterSuggestions, HEADER_NAMES, HEADER_VALUES } from "../models/httpSuggestions";

export type BodyType = "none" | "json" | "form-data" | "x-www-form-urlencoded" | "raw" | "binary";

export const BODY_TYPES: readonly { value: BodyType; label: string }[] = [
  { value: "none", label: "None" },
  { value: "json", label: "JSON" },
  { value: "form-data", label: "Form Data" },
  { value: "x-www-form-urlencoded", label: "x-www-form-urlencoded" },
  { value: "raw", label: "Raw" },
  { value: "binary", label: "Binary" },
];

export const METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"] as const;

export interface KeyValueRow {
  id: string;
  enabled: boolean;
  key: string;
  value: string;
  description: string;
  // Form-data rows only.
  type?: "text" | "file";
  fileName?: string;
}

export interface ChosenFile {
  name: string;
  size: number;
  type: string;
  // The bytes, as base64: the body the send carries.
  base64?: string;
}

export interface ComposerState {
  method: string;
  url: string;
  queryRows: KeyValueRow[];
  headerRows: KeyValueRow[];
  bodyType: BodyType;
  bodyText: string;
  formRows: KeyValueRow[];
  binaryFile: ChosenFile | null;
  useProxy: boolean;
  proxyUrl: string;
}

// What opens a composer and what "独立窗口" passes on.
export interface ComposerRequest {
  method?: string;
  url?: string;
  headers?: Record<string, string>;
  body?: unknown;
  // A body that is not text (a captured one), as the base64 of its bytes.
  bodyBase64?: string | null;
}

// The binary body a captured request brought along, shown as a chosen file.
export const CAPTURED_BODY_NAME = "captured-body.bin";

let nextRow = 0;
export function rowId(): string {
  nextRow += 1;
  return `row_${Date.now().toString(36)}_${nextRow}`;
}

export function emptyRow(extra: Partial<KeyValueRow> = {}): KeyValueRow {
  return { id: rowId(), enabled: true, key: "", value: "", description: "", ...extra };
}

export const DEFAULT_PROXY_PORT = 8800;

// "http://<host>:<port>" of the proxy configuration; all interfaces or no
// host are reached on 127.0.0.1.
export function defaultProxyUrl(host: string | null | undefined, port: number | null | undefined): string {
  return `http://${clientHost(host ?? "")}:${port || DEFAULT_PROXY_PORT}`;
}

export function initialComposer(proxyUrl = defaultProxyUrl(null, null)): ComposerState {
  return {
    method: "GET",
    url: "",
    queryRows: [emptyRow()],
    headerRows: [],
    bodyType: "json",
    bodyText: "",
    formRows: [emptyRow({ type: "text" })],
    binaryFile: null,
    useProxy: true,
    proxyUrl,
  };
}

// ---- URL and query rows ------------------------------------------------------

const PLACEHOLDER_BASE = "http://placeholder.invalid";

function queryPairs(url: string): [string, string][] {
  const at = url.indexOf("?");
  if (at < 0) return [];
  const query = url.slice(at + 1).split("#")[0];
  try {
    // A URL without scheme is read against a placeholder host.
    const parsed = /^[a-z][a-z0-9+.-]*:\/\//i.test(url) ? new URL(url) : new URL(`?${query}`, PLACEHOLDER_BASE);
    return [...parsed.searchParams.entries()];
  } catch {
    return [...new URLSearchParams(query).entries()];
  }
}

// Typing a URL: with "?" its pairs become the rows, without one the rows are
// one empty row again.
export function rowsFromUrl(url: string): KeyValueRow[] {
  if (!url.includes("?")) return [emptyRow()];
  const pairs = queryPairs(url);
  if (pairs.length === 0) return [emptyRow()];
  return pairs.map(([key, value]) => emptyRow({ key, value }));
}

function formEncode(rows: readonly KeyValueRow[]): string {
  const params = new URLSearchParams();
  for (const row of rows) if (row.enabled && row.key !== "") params.append(row.key, row.value);
  return params.toString();
}

function splitUrl(url: string): { base: string; query: string | null; hash: string } {
  const hashAt = url.indexOf("#");
  const hash = hashAt >= 0 ? url.slice(hashAt) : "";
  const rest = hashAt >= 0 ? url.slice(0, hashAt) : url;
  const queryAt = rest.indexOf("?");
  return queryAt < 0
    ? { base: rest, query: null, hash }
    : { base: rest.slice(0, queryAt), query: rest.slice(queryAt + 1), hash };
}

function decodedPair(segment: string): [string, string] {
  const first = new URLSearchParams(segment).entries().next();
  return first.done ? ["", ""] : first.value;
}

// The URL text rebuilt from the rows: the part before "?" and the enabled
// keyed rows. A pair the rows did not change keeps the text it was typed in
// ("c=%20", "d=it's", "flag"), so an untouched URL is the URL as typed; only
// a changed or added pair is form-encoded.
export function urlWithRows(url: string, rows: readonly KeyValueRow[]): string {
  const { base, query, hash } = splitUrl(url);
  const typed = query === null ? [] : query.split("&").filter((segment) => segment !== "");
  const typedPairs = typed.map(decodedPair);
  const used = new Set<number>();
  const parts: string[] = [];
  for (const row of rows) {
    if (!row.enabled || row.key === "") continue;
    const index = typedPairs.findIndex(([key, value], at) => !used.has(at) && key === row.key && value === row.value);
    if (index >= 0) {
      used.add(index);
      parts.push(typed[index]);
    } else parts.push(formEncode([row]));
  }
  if (parts.length === typed.length && parts.every((part, at) => part === typed[at])) return url;
  return parts.length === 0 ? `${base}${hash}` : `${base}?${parts.join("&")}${hash}`;
}

// Whether the sender sends a URL as it stands: only visible ASCII other than
// a backslash; anything else goes in its parsed form.
function sendableAsTyped(url: string): boolean {
  return /^[\x21-\x5b\x5d-\x7e]*$/.test(url);
}

// The URL the request line will carry (without its fragment), or null for a
// URL that cannot be sent.
export function outgoingUrl(state: Pick<ComposerState, "url" | "queryRows">): string | null {
  const url = urlWithRows(state.url.trim(), state.queryRows);
  if (!isAbsoluteUrl(url)) return null;
  if (sendableAsTyped(url)) return url.split("#")[0];
  const parsed = new URL(url);
  parsed.hash = "";
  return parsed.href;
}

export function isAbsoluteUrl(url: string): boolean {
  try {
    new URL(url);
    return /^[a-z][a-z0-9+.-]*:/i.test(url);
  } catch {
    return false;
  }
}

// ---- Opening with a request ----------------------------------------------------

function headerLookup(headers: Record<string, string>, name: string): string | undefined {
  return headers[name] ?? headers[name.toLowerCase()];
}

function bodyAsText(body: unknown): string {
  if (body === null || body === undefined) return "";
  if (typeof body === "string") return body;
  return JSON.stringify(body, null, 4) ?? "";
}

function textHeaders(headers: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (headers === null || typeof headers !== "object") return out;
  for (const [name, value] of Object.entries(headers as Record<string, unknown>)) {
    if (value === null || value === undefined) continue;
    out[name] = Array.isArray(value) ? value.map(String).join(", ") : String(value);
  }
  return out;
}

// The composer prefilled with a request: method, URL and its rows, header rows,
// and the body with its type read from the text and the Content-Type header.
export function composerFromRequest(request: ComposerRequest | null | undefined, base: ComposerState): ComposerState {
  if (!request || typeof request !== "object") return base;
  const headers = textHeaders(request.headers);
  const url = typeof request.url === "string" ? request.url : "";
  const bodyText = bodyAsText(request.body);
  const contentType = headerLookup(headers, "Content-Type") ?? "";
  let bodyType: BodyType;
  let formRows = base.formRows;
  let binaryFile = base.binaryFile;
  // Only a text of key=value pairs becomes form rows: anything else would come
  // back re-encoded ("x" as "x=") and not be the body that was given.
  if (typeof request.bodyBase64 === "string" && request.bodyBase64 !== "") {
    // Bytes that are not text stay bytes: they go out as they came.
    bodyType = "binary";
    binaryFile = {
      name: CAPTURED_BODY_NAME,
      size: base64Size(request.bodyBase64),
      type: contentType,
      base64: request.bodyBase64,
    };
  } else if (contentType.toLowerCase().includes("application/x-www-form-urlencoded") && isFormText(bodyText)) {
    bodyType = "x-www-form-urlencoded";
    const pairs = [...new URLSearchParams(bodyText).entries()];
    formRows =
      pairs.length > 0
        ? pairs.map(([key, value]) => emptyRow({ key, value, type: "text" }))
        : [emptyRow({ type: "text" })];
  } else if (bodyText === "") {
    bodyType = "none";
  } else {
    // The JSON type sends "application/json" in place of the header row: a
    // text under another Content-Type stays raw, so both go out as given.
    const jsonType = contentType === "" || contentType.toLowerCase().includes("json");
    bodyType = jsonType && isJsonText(bodyText) ? "json" : "raw";
  }
  return {
    ...base,
    method:
      typeof request.method === "string" && request.method.trim() !== "" ? request.method.trim().toUpperCase() : "GET",
    url,
    queryRows: rowsFromUrl(url),
    headerRows: Object.entries(headers).map(([key, value]) => emptyRow({ key, value })),
    bodyType,
    bodyText: bodyType === "x-www-form-urlencoded" || bodyType === "binary" ? "" : bodyText,
    formRows,
    binaryFile,
  };
}

function base64Size(text: string): number {
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  return Math.floor((text.length * 3) / 4) - padding;
}

function isFormText(text: string): boolean {
  return text === "" || text.split("&").every((pair) => pair.includes("="));
}

function isJsonText(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

// What "独立窗口" hands the window: the request as it stands. The body tab
// travels with it whatever the method; a Content-Type goes along only where
// the send would set one, so a GET gains none.
export function composerToRequest(state: ComposerState): ComposerRequest {
  const built = buildRequestParts({ ...state, method: "POST" });
  const headers = hasBody(state.method) ? built.headers : buildRequestParts({ ...state, method: "GET" }).headers;
  const request: ComposerRequest = {
    method: state.method,
    url: urlWithRows(state.url, state.queryRows),
    headers,
    body: built.body ?? "",
  };
  if (state.bodyType === "binary" && state.binaryFile?.base64) request.bodyBase64 = state.binaryFile.base64;
  return request;
}

// ---- Building and checking -------------------------------------------------------

export function hasBody(method: string): boolean {
  const upper = method.toUpperCase();
  return upper !== "GET" && upper !== "HEAD";
}

function setHeader(headers: Record<string, string>, name: string, value: string): void {
  for (const existing of Object.keys(headers))
    if (existing.toLowerCase() === name.toLowerCase()) delete headers[existing];
  headers[name] = value;
}

export function buildRequestParts(state: ComposerState): { headers: Record<string, string>; body: string | null } {
  const headers: Record<string, string> = {};
  for (const row of state.headerRows) if (row.enabled && row.key !== "") headers[row.key] = row.value;
  let body: string | null = null;
  if (hasBody(state.method)) {
    if (state.bodyType === "json") {
      body = state.bodyText;
      setHeader(headers, "Content-Type", "application/json");
    } else if (state.bodyType === "x-www-form-urlencoded") {
      body = formEncode(state.formRows);
      setHeader(headers, "Content-Type", "application/x-www-form-urlencoded");
    } else if (state.bodyType === "raw") {
      body = state.bodyText;
    }
  }
  return { headers, body };
}

export const SCHEME_UNSUPPORTED = "Invalid URL: only http:// and https:// addresses can be sent";
export const BINARY_UNSUPPORTED = "The chosen file could not be read: choose it again";

export const BINARY_NOT_COPIED = "A binary body cannot be copied as a cURL command";

export type BuiltRequest = { ok: true; params: SendRequestParams } | { ok: false; error: string };

// The request a send carries, or the text that stops it.
export function buildSendParams(state: ComposerState): BuiltRequest {
  if (state.url.trim() === "") return { ok: false, error: "Please enter a URL" };
  const url = urlWithRows(state.url.trim(), state.queryRows);
  if (!isAbsoluteUrl(url)) return { ok: false, error: "Invalid URL" };
  // The backend refuses other schemes as well; this says so before any call.
  if (!/^https?:\/\//i.test(url)) return { ok: false, error: SCHEME_UNSUPPORTED };
  if (state.bodyType === "form-data" && hasBody(state.method)) {
    return { ok: false, error: "Form-data is not supported yet when using proxy mode" };
  }
  // A chosen file goes out as its bytes; one whose bytes could not be read
  // would go out without a body and only look sent.
  const binary = state.bodyType === "binary" && state.binaryFile && hasBody(state.method) ? state.binaryFile : null;
  if (binary && binary.base64 === undefined) return { ok: false, error: BINARY_UNSUPPORTED };
  const { headers, body } = buildRequestParts(state);
  const proxy = state.useProxy && state.proxyUrl.trim() !== "" ? state.proxyUrl.trim() : null;
  const params: SendRequestParams = { url, method: state.method.toUpperCase(), headers, body, proxy };
  if (binary?.base64) params.body_base64 = binary.base64;
  return { ok: true, params };
}

// ---- cURL ------------------------------------------------------------------------

export function singleQuote(text: string): string {
  return `'${text.replace(/'/g, "'\\''")}'`;
}

// The request as one cURL command line.
export function createCurlCommand(state: ComposerState): { ok: true; command: string } | { ok: false; error: string } {
  const built = buildSendParams(state);
  if (!built.ok) return built;
  const { url, method, headers, body, proxy } = built.params;
  // A command line carries text; bytes written into it would not be the body.
  if (built.params.body_base64) return { ok: false, error: BINARY_NOT_COPIED };
  const parts = ["curl", singleQuote(url)];
  if (method !== "GET") parts.push(`-X ${method}`);
  for (const [name, value] of Object.entries(headers)) {
    if (name === "") continue;
    parts.push(`-H ${singleQuote(`${name}: ${value}`)}`);
  }
  if (body !== null && body !== undefined) parts.push(`--data-raw ${singleQuote(body)}`);
  if (proxy) parts.push(`--proxy ${singleQuote(proxy)}`);
  return { ok: true, command: parts.join(" ") };
}

// ---- The response pane -------------------------------------------------------------

export function statusOk(status: number): boolean {
  return status >= 200 && status <= 299;
}

export function sizeKb(bytes: number): string {
  return `${(bytes / 1024).toFixed(2)} KB`;
}

export function headerOf(headers: Record<string, string>, name: string): string | null {
  const lower = name.toLowerCase();
  for (const [key, value] of Object.entries(headers)) if (key.toLowerCase() === lower) return value;
  return null;
}

// One "name: value" line per header line that came: the sender joins the
// lines of a repeated header (each Set-Cookie) with line feeds.
export function headerLines(headers: Record<string, string>): string[] {
  const lines: string[] = [];
  for (const [name, value] of Object.entries(headers))
    for (const line of value.split("\n")) lines.push(`${name}: ${line}`);
  return lines;
}

// The text "复制正文" puts on the clipboard, or null without a result.
export function bodyToCopy(response: SendRequestResponse | null): string | null {
  if (!response) return null;
  if (response.is_binary) return `[Binary data, Base64]: ${(response.body_base64 ?? "").slice(0, 100)}...`;
  return response.body;
}

export function jsonToCopy(response: SendRequestResponse | null): string | null {
  if (!response || response.is_binary) return null;
  try {
    return JSON.stringify(JSON.parse(response.body), null, 2);
  } catch {
    return null;
  }
}

export function base64Bytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// ---- Header suggestions ---------------------------------------------------------------

const HEADER_NAME_LIST = HEADER_NAMES.map(([name]) => name);

// The first 20 names while the name is empty, else up to 15 that match.
export function headerNameSuggestions(text: string): string[] {
  return text.trim() === "" ? HEADER_NAME_LIST.slice(0, 20) : filterSuggestions(HEADER_NAME_LIST, text, 15);
}

export function headerValueSuggestions(name: string, text: string): string[] {
  const values = HEADER_VALUES[name.trim().toLowerCase()];
  return values ? filterSuggestions(values, text, 15) : [];
}
