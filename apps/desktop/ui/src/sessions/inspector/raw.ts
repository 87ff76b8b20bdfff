// The request and response as HTTP/1.x text, the way the Raw tabs show them.
import type { HeaderPairs } from "../../ui/body/headers";

// "content-type" -> "Content-Type": each "-"-separated part capitalised.
export function capitalizeHeaderName(name: string): string {
  return name
    .split("-")
    .map((part) => (part === "" ? part : part[0].toUpperCase() + part.slice(1).toLowerCase()))
    .join("-");
}

function headerLines(headers: HeaderPairs | null | undefined): string[] {
  if (!headers) return [];
  const entries = Array.isArray(headers) ? headers : Object.entries(headers as Record<string, string>);
  return entries.map(([name, value]) => `${capitalizeHeaderName(String(name))}: ${value ?? ""}`);
}

// The path with query of a URL; "/" when it has none or does not parse.
export function pathWithQuery(url: string | undefined): string {
  if (!url) return "/";
  try {
    const parsed = new URL(url);
    return `${parsed.pathname || "/"}${parsed.search}` || "/";
  } catch {
    // A request line's target that is no absolute URL ("/x?y", "*").
    return url.startsWith("/") || url === "*" ? url : "/";
  }
}

function httpVersion(version: unknown): string {
  const text = typeof version === "string" ? version.trim().replace(/^HTTP\//i, "") : "";
  return text === "" ? "1.1" : text;
}

export interface RawRequestInput {
  method?: string | null;
  url?: string | null;
  httpVersion?: string | null;
  headers?: HeaderPairs | null;
  body?: string | null;
}

export function buildRawRequest(request: RawRequestInput): string {
  const method = request.method?.trim() || "GET";
  const lines = [`${method} ${pathWithQuery(request.url ?? undefined)} HTTP/${httpVersion(request.httpVersion)}`];
  lines.push(...headerLines(request.headers));
  lines.push("");
  if (request.body) lines.push(request.body);
  return lines.join("\r\n");
}

export interface RawResponseInput {
  statusCode?: number | null;
  statusMessage?: string | null;
  httpVersion?: string | null;
  headers?: HeaderPairs | null;
  setCookies?: readonly string[] | null;
  body?: string | null;
}

export function buildRawResponse(response: RawResponseInput): string {
  const status =
    `HTTP/${httpVersion(response.httpVersion)} ${response.statusCode ?? ""} ${response.statusMessage ?? ""}`.trimEnd();
  const setCookies = response.setCookies ?? [];
  const headers = headerLines(response.headers).filter(
    (line) => setCookies.length === 0 || !line.toLowerCase().startsWith("set-cookie:"),
  );
  const lines = [status, ...headers, ...setCookies.map((value) => `Set-Cookie: ${value}`), ""];
  if (response.body) lines.push(response.body);
  return lines.join("\r\n");
}
