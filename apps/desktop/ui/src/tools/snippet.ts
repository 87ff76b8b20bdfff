// The code-snippet tool's output for a cURL command and a target, and the
// cURL command a captured session is shown with.
import { bodyText, shellQuote } from "../models/curl";
import type { CurlHeaders } from "../models/curl";
import type { InlineBody } from "../models/session";
import { convertCurl } from "./curlconverter";
import { snippetHighlight } from "./snippetTargets";

export const SNIPPET_EMPTY = "输入 cURL 后生成代码片段";
export const SNIPPET_FAILED = "生成代码片段失败，请检查 cURL 是否有效。";

export type SnippetOutput =
  | { kind: "empty"; text: string }
  | { kind: "code"; text: string; language: string }
  // The fixed text, and the converter's own words on what it could not read.
  | { kind: "error"; text: string; detail: string };

export type CurlConvert = (curl: string, target: string) => Promise<string>;

export async function makeSnippet(
  curl: string,
  target: string,
  convert: CurlConvert = convertCurl,
): Promise<SnippetOutput> {
  if (curl.trim() === "") return { kind: "empty", text: SNIPPET_EMPTY };
  if (target === "curl") return { kind: "code", text: curl, language: snippetHighlight(target) };
  try {
    const text = await convert(curl, target);
    return { kind: "code", text, language: snippetHighlight(target) };
  } catch (error) {
    console.warn("The cURL command could not be converted:", error);
    return { kind: "error", text: SNIPPET_FAILED, detail: error instanceof Error ? error.message : String(error) };
  }
}

// Headers curl sets itself or that belong to the hop to the proxy.
const LEFT_OUT = new Set(["host", "content-length", "connection", "proxy-connection", "proxy-authorization"]);

export interface SeedRequest {
  url: string;
  method?: string | null;
  headers?: CurlHeaders;
  body?: InlineBody | null;
}

function headerText(value: unknown): string {
  if (value == null) return "";
  if (Array.isArray(value)) return value.map(String).join(", ");
  return String(value);
}

// A fetch-style request as a cURL command, one argument a line. A request
// that cannot be read whole still gives its method and URL.
export function curlFromRequest(request: SeedRequest): string {
  const method = String(request.method || "GET").toUpperCase();
  try {
    const parts = [`curl ${shellQuote(request.url)}`];
    if (method !== "GET") parts.push(`-X ${shellQuote(method)}`);
    for (const [name, value] of Object.entries(request.headers ?? {})) {
      if (name.trim() === "" || LEFT_OUT.has(name.toLowerCase())) continue;
      parts.push(`-H ${shellQuote(`${name}: ${headerText(value)}`)}`);
    }
    const body = bodyText(request.body);
    if (body !== "") parts.push(`--data-raw ${shellQuote(body)}`);
    return parts.join(" \\\n  ");
  } catch (error) {
    console.warn("The request could not be written as cURL:", error);
    return `curl -X ${method} ${shellQuote(String(request.url))}`;
  }
}
