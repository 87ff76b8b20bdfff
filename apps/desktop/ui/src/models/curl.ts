// A recorded request as a cURL command a POSIX shell runs unchanged: one part
// per line, every outside value single-quoted.
import type { InlineBody } from "./session";

export type CurlHeaderValue = string | readonly string[] | null | undefined;
export type CurlHeaders = Record<string, CurlHeaderValue> | null | undefined;

export interface CurlRequest {
  url: string;
  method?: string | null;
  headers?: CurlHeaders;
  body?: InlineBody | null;
  // The proxy the command goes through ("http://127.0.0.1:8800"), if any.
  proxy?: string | null;
}

// Hop-by-hop and framing headers curl writes itself; the proxy's credentials
// are not copied out.
const SKIPPED_HEADERS = new Set(["host", "content-length", "connection", "proxy-connection", "proxy-authorization"]);

const LINE_JOIN = " \\\n  ";

// The text inside single quotes; each quote is closed, escaped and reopened.
export function shellQuote(text: string): string {
  return `'${text.replace(/'/g, "'\\''")}'`;
}

// A method is an HTTP token, which may hold shell characters ("|", "&", "'");
// a plain one stays bare.
function methodArgument(method: string): string {
  return /^[A-Z0-9_-]+$/.test(method) ? method : shellQuote(method);
}

const utf8 = new TextDecoder("utf-8");

// The body as text; bytes are read as UTF-8 (a byte that is not valid UTF-8
// becomes U+FFFD).
export function bodyText(body: InlineBody | null | undefined): string {
  if (body == null) return "";
  if (typeof body === "string") return body;
  if (Array.isArray(body)) return utf8.decode(Uint8Array.from(body));
  // Bytes from another realm (a worker, a frame) fail instanceof.
  if (ArrayBuffer.isView(body)) return utf8.decode(body);
  return "";
}

function headerValue(value: CurlHeaderValue): string {
  if (value == null) return "";
  if (typeof value === "string") return value;
  if (Array.isArray(value)) return value.join(", ");
  return String(value);
}

// curl reads "{}" and "[]" in a URL as a pattern of several URLs; a path or
// query holding them is sent as it is only with globbing off. A bracketed
// IPv6 host is understood either way.
function needsGlobOff(url: string): boolean {
  const withoutHost = url.replace(/^([a-z][a-z0-9+.-]*:\/\/(?:[^/?#@]*@)?)\[[^\]/]*\]/i, "$1");
  return /[[\]{}]/.test(withoutHost);
}

// "--data" reads a file when its argument starts with "@"; "--data-raw" never does.
function dataOption(body: string): string {
  return body.startsWith("@") ? "--data-raw" : "--data";
}

function curlParts(request: CurlRequest): string[] {
  const parts = ["curl"];
  const method = (request.method ?? "").trim().toUpperCase();
  if (method !== "" && method !== "GET") parts.push(`-X ${methodArgument(method)}`);
  if (needsGlobOff(request.url)) parts.push("--globoff");
  parts.push(shellQuote(request.url));
  for (const [name, raw] of Object.entries(request.headers ?? {})) {
    if (name.trim() === "" || SKIPPED_HEADERS.has(name.toLowerCase())) continue;
    const value = headerValue(raw);
    if (value === "") continue;
    parts.push(`-H ${shellQuote(`${name}: ${value}`)}`);
  }
  const body = bodyText(request.body);
  if (body !== "") parts.push(`${dataOption(body)} ${shellQuote(body)}`);
  parts.push("--compressed");
  if (request.proxy) parts.push(`--proxy ${shellQuote(request.proxy)}`);
  return parts;
}

// The multi-line form; a request that cannot be read whole still gives a
// command for its method and URL.
export function generateCurlPretty(request: CurlRequest): string {
  try {
    return curlParts(request).join(LINE_JOIN);
  } catch (error) {
    console.error("Failed to build the cURL command:", error);
  }
  try {
    const method = (request.method ?? "").trim().toUpperCase();
    const parts = ["curl"];
    if (method !== "" && method !== "GET") parts.push(`-X ${methodArgument(method)}`);
    parts.push(shellQuote(String(request.url)));
    if (request.proxy) parts.push(`--proxy ${shellQuote(String(request.proxy))}`);
    return parts.join(" ");
  } catch {
    return `curl -X ${methodArgument(String(request.method || "GET").toUpperCase())} ${shellQuote(String(request.url ?? ""))}`;
  }
}

export function generateCurlFromRequestPretty(
  url: string,
  method: string | null | undefined,
  headers: CurlHeaders,
  body: InlineBody | null | undefined,
  proxy: string | null | undefined,
): string {
  return generateCurlPretty({ url, method, headers, body, proxy });
}
