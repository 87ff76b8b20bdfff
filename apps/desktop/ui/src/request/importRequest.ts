// Turning pasted or dropped text into composer requests: a cURL command, a raw
// HTTP request, or an OpenAPI/Swagger JSON document. Every failure is a text
// that says what could not be read and, where it can, where.
import type { ComposerRequest } from "./composerModel";

export interface ImportedRequest extends ComposerRequest {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string;
  summary?: string;
  description?: string;
}

export type ImportKind = "curl" | "raw" | "json";

export type ImportOutcome =
  { ok: true; requests: ImportedRequest[]; message: string; warnings: string[] } | { ok: false; error: string };

export const UNRECOGNISED = "无法识别的格式，请输入 CURL、HTTP Raw 或 OpenAPI JSON";
export const RAW_INVALID = "无效的 HTTP Raw 请求格式";
export const NOT_OPENAPI = "当前 JSON 不是可导入的 OpenAPI/Swagger 文档";
export const OPENAPI_INVALID = "无效的 OpenAPI 规范文件";
export const OPENAPI_EMPTY = "OpenAPI 中未解析出可导入的请求";
export const CURL_OK = "CURL 命令解析成功";
export const RAW_OK = "HTTP Raw 请求解析成功";
export const CURL_FAILED = "CURL 命令解析失败";

const RAW_METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"];
const REQUEST_LINE = new RegExp(`^(${RAW_METHODS.join("|")})\\s+\\S+\\s+HTTP/\\d\\.\\d\\s*$`, "i");

function firstLine(text: string): string {
  const line = text.split(/\r?\n/).find((l) => l.trim() !== "");
  return line?.trim() ?? "";
}

// Which reader a text is for; null for none. A text beginning "curl" is
// taken as cURL so that a command the parser cannot read says where it fails.
export function detectImportKind(text: string): ImportKind | null {
  const trimmed = text.trim();
  if (/^curl(\s|$)/i.test(trimmed)) return "curl";
  if (trimmed.includes("HTTP/") && REQUEST_LINE.test(firstLine(trimmed))) return "raw";
  if (trimmed.startsWith("{") || trimmed.startsWith("[")) {
    try {
      JSON.parse(trimmed);
      return "json";
    } catch {
      return null;
    }
  }
  return null;
}

// Why a text is not recognised, as precisely as it can be told.
export function unrecognisedDetail(text: string): string {
  const trimmed = text.trim();
  if (trimmed.startsWith("{") || trimmed.startsWith("[")) {
    try {
      JSON.parse(trimmed);
    } catch (error) {
      return `${UNRECOGNISED}（JSON: ${error instanceof Error ? error.message : String(error)}）`;
    }
  }
  const line = firstLine(trimmed);
  const method = line.split(/\s+/)[0]?.toUpperCase() ?? "";
  if (RAW_METHODS.includes(method) && !REQUEST_LINE.test(line)) {
    return `${UNRECOGNISED}（第 1 行不是 "<方法> <路径> HTTP/<版本>" 形式的请求行: ${line.slice(0, 80)}）`;
  }
  return UNRECOGNISED;
}

// ---- Raw HTTP ------------------------------------------------------------------

export class ImportError extends Error {}

export function parseRawRequest(text: string): ImportedRequest {
  const split = /\r?\n[ \t]*\r?\n/.exec(text);
  const head = split ? text.slice(0, split.index) : text;
  const body = split ? text.slice(split.index + split[0].length) : "";
  const lines = head.split(/\r?\n/);
  const at = lines.findIndex((line) => line.trim() !== "");
  if (at < 0) throw new ImportError("Invalid HTTP request: missing request line");
  const requestLine = lines[at].trim();
  const parts = requestLine.split(/\s+/);
  if (parts.length < 2)
    throw new ImportError(`Invalid HTTP request line (line ${at + 1}): ${requestLine.slice(0, 80)}`);
  const method = parts[0].toUpperCase();
  const rest = parts.slice(1);
  const version = rest.findIndex((part) => /^HTTP\/\d\.\d$/i.test(part));
  const target = (version >= 0 ? rest.slice(0, version) : rest).join(" ") || "/";
  const headers: Record<string, string> = {};
  const lower = new Map<string, string>();
  let last: string | null = null;
  for (const line of lines.slice(at + 1)) {
    if (line === "") continue;
    if ((line.startsWith(" ") || line.startsWith("\t")) && last !== null) {
      headers[last] = `${headers[last]} ${line.trim()}`;
      continue;
    }
    const colon = line.indexOf(":");
    if (colon <= 0) continue;
    const name = line.slice(0, colon).trim();
    const value = line.slice(colon + 1).trim();
    // The last value of a name wins, under the name as last written.
    const previous = lower.get(name.toLowerCase());
    if (previous !== undefined && previous !== name) delete headers[previous];
    lower.set(name.toLowerCase(), name);
    headers[name] = value;
    last = name;
  }
  const hostName = lower.get("host");
  const host = hostName !== undefined ? headers[hostName] : undefined;
  // A proxy-form target is a whole URL already.
  const absolute = /^[a-z][a-z0-9+.-]*:\/\//i.test(target);
  const url = absolute || !host ? target : `https://${host}${target.startsWith("/") ? "" : "/"}${target}`;
  return { method, url, headers, body };
}

// ---- cURL ----------------------------------------------------------------------

export interface ParsedCurl {
  url?: string;
  raw_url?: string;
  method?: string;
  headers?: Record<string, string | null>;
  data?: unknown;
  files?: Record<string, string>;
  auth?: { user: string; password: string };
  auth_type?: string;
  compressed?: boolean;
  [option: string]: unknown;
}

export const CURL_FORM_REFUSED = `${CURL_FAILED}：multipart 表单（-F/--form）无法导入，请求工具只发送文本正文`;
// What curl --compressed asks for, of the encodings this program reads.
export const COMPRESSED_ACCEPT_ENCODING = "deflate, gzip, br";

// Options the converter reads that a composer request has no place for.
const NOT_CARRIED: Record<string, string> = {
  insecure: "-k/--insecure",
  include: "-i/--include",
  proxy: "-x/--proxy",
  follow_redirects: "-L/--location",
  max_redirects: "--max-redirs",
  timeout: "-m/--max-time",
  connect_timeout: "--connect-timeout",
  output: "-o/--output",
  aws_sigv4: "--aws-sigv4",
  delegation: "--delegation",
};

export type CurlReader = (command: string) => Promise<[ParsedCurl, [string, string][]]>;

async function defaultCurlReader(command: string): Promise<[ParsedCurl, [string, string][]]> {
  const module = await import("curlconverter");
  return module.toJsonObjectWarn(command) as [ParsedCurl, [string, string][]];
}

function formEncodeData(data: Record<string, unknown>): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(data)) {
    if (Array.isArray(value)) for (const item of value) params.append(key, String(item));
    else params.append(key, value === null || value === undefined ? "" : String(value));
  }
  return params.toString();
}

// The request a cURL command describes. A command the shell would expand
// (`$(...)`, backquotes) is refused: its request cannot be known here.
export async function parseCurlCommand(
  command: string,
  reader: CurlReader = defaultCurlReader,
): Promise<{ request: ImportedRequest; warnings: string[] }> {
  let parsed: ParsedCurl;
  let notes: [string, string][];
  try {
    [parsed, notes] = await reader(command.trim());
  } catch (error) {
    const reason = error instanceof Error ? error.message : String(error);
    throw new ImportError(`${CURL_FAILED}：${reason}`);
  }
  const substitution = notes.find(
    ([kind, text]) => kind === "expansion" && text.startsWith("found command substitution"),
  );
  if (substitution) throw new ImportError(`${CURL_FAILED}：命令替换无法导入\n${substitution[1]}`);
  const headers: Record<string, string> = {};
  for (const [name, value] of Object.entries(parsed.headers ?? {}))
    if (value !== null && value !== undefined) headers[name] = String(value);
  const has = (name: string) => Object.keys(headers).some((key) => key.toLowerCase() === name);
  const contentType = (
    Object.entries(headers).find(([name]) => name.toLowerCase() === "content-type")?.[1] ?? ""
  ).toLowerCase();
  const data = parsed.data;
  const form = contentType.includes("application/x-www-form-urlencoded");
  // -F parts come as files and as data without a Content-Type of its own:
  // a multipart body cannot be sent as text, nor passed off as another body.
  if (
    parsed.files !== undefined ||
    (data !== null && typeof data === "object" && !Array.isArray(data) && !form && !contentType.includes("json"))
  )
    throw new ImportError(CURL_FORM_REFUSED);
  let body = "";
  if (typeof data === "string") body = data;
  else if (data !== null && data !== undefined) {
    body =
      form && typeof data === "object" && !Array.isArray(data)
        ? formEncodeData(data as Record<string, unknown>)
        : JSON.stringify(data);
  }
  const warnings = notes.map(([, text]) => text);
  if (parsed.auth) {
    if ((parsed.auth_type ?? "basic") !== "basic") {
      warnings.push(`未导入 ${parsed.auth_type} 认证（-u ${parsed.auth.user}）：请在 Headers 中填写 Authorization`);
    } else if (!has("authorization")) {
      // As curl sends it: the whole text after the first colon is the password.
      headers.Authorization = `Basic ${base64Utf8(`${parsed.auth.user}:${parsed.auth.password}`)}`;
    }
  }
  if (parsed.compressed && !has("accept-encoding")) headers["Accept-Encoding"] = COMPRESSED_ACCEPT_ENCODING;
  for (const [key, option] of Object.entries(NOT_CARRIED))
    if (parsed[key] !== undefined) warnings.push(`未导入 cURL 选项 ${option}：请求工具没有对应设置`);
  const url = parsed.raw_url ?? parsed.url ?? "";
  if (url === "") throw new ImportError(`${CURL_FAILED}：no URL specified!`);
  return { request: { method: (parsed.method ?? "GET").toUpperCase(), url, headers, body }, warnings };
}

function base64Utf8(text: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// ---- OpenAPI -------------------------------------------------------------------

const OPERATION_ORDER = ["get", "post", "put", "delete", "patch", "options", "head"] as const;
// Schemas nest; an example is built this deep at most.
const MAX_SCHEMA_DEPTH = 32;

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function exampleFromSchema(schema: unknown, depth = 0): Json {
  if (!isObject(schema) || depth > MAX_SCHEMA_DEPTH) return null;
  if ("example" in schema) return schema.example as Json;
  switch (schema.type) {
    case "object": {
      const out: Record<string, Json> = {};
      const properties = schema.properties;
      if (isObject(properties))
        for (const [name, property] of Object.entries(properties)) out[name] = exampleFromSchema(property, depth + 1);
      return out;
    }
    case "array":
      return [exampleFromSchema(schema.items, depth + 1)];
    case "string":
      return "string";
    case "number":
    case "integer":
      return 0;
    case "boolean":
      return false;
    default:
      return null;
  }
}

function operationRequest(
  base: string,
  path: string,
  method: string,
  operation: Record<string, unknown>,
): ImportedRequest {
  const headers: Record<string, string> = {};
  if (Array.isArray(operation.parameters)) {
    for (const parameter of operation.parameters) {
      if (!isObject(parameter) || parameter.in !== "header" || typeof parameter.name !== "string") continue;
      const value = parameter.example ?? parameter.default ?? "";
      headers[parameter.name] = typeof value === "string" ? value : JSON.stringify(value);
    }
  }
  let body = "";
  const requestBody = operation.requestBody;
  if (isObject(requestBody) && isObject(requestBody.content)) {
    const first = Object.entries(requestBody.content)[0];
    if (first) {
      const [contentType, content] = first;
      headers["Content-Type"] = contentType;
      if (isObject(content)) {
        if ("example" in content)
          body = typeof content.example === "string" ? content.example : JSON.stringify(content.example, null, 2);
        else if ("schema" in content) body = JSON.stringify(exampleFromSchema(content.schema), null, 2);
      }
    }
  }
  const request: ImportedRequest = { method: method.toUpperCase(), url: `${base}${path}`, headers, body };
  if (typeof operation.summary === "string") request.summary = operation.summary;
  if (typeof operation.description === "string") request.description = operation.description;
  return request;
}

export function parseOpenApi(document: unknown): ImportedRequest[] {
  if (!isObject(document) || (!("openapi" in document) && !("swagger" in document))) {
    throw new ImportError(`Incorrect format: ${OPENAPI_INVALID}`);
  }
  const servers = document.servers;
  const server =
    Array.isArray(servers) && isObject(servers[0]) && typeof servers[0].url === "string" ? servers[0].url : "";
  const base = server.replace(/\/+$/, "");
  const requests: ImportedRequest[] = [];
  const paths = isObject(document.paths) ? document.paths : {};
  for (const [path, item] of Object.entries(paths)) {
    if (!isObject(item)) continue;
    for (const method of OPERATION_ORDER) {
      const operation = item[method];
      if (isObject(operation)) requests.push(operationRequest(base, path, method, operation));
    }
  }
  return requests;
}

function isOpenApiLike(value: unknown): boolean {
  return isObject(value) && ("openapi" in value || "swagger" in value || "paths" in value);
}

function fromOpenApi(document: unknown, message: (n: number) => string): ImportOutcome {
  const requests = parseOpenApi(document);
  if (requests.length === 0) return { ok: false, error: OPENAPI_EMPTY };
  return { ok: true, requests, message: message(requests.length), warnings: [] };
}

// ---- The whole import ------------------------------------------------------------

function failure(error: unknown, fallback: string): ImportOutcome {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return { ok: false, error: text.trim() !== "" ? text : fallback };
}

export async function importText(text: string, reader?: CurlReader): Promise<ImportOutcome> {
  const kind = detectImportKind(text);
  try {
    switch (kind) {
      case "curl": {
        const { request, warnings } = await parseCurlCommand(text, reader);
        return { ok: true, requests: [request], message: CURL_OK, warnings };
      }
      case "raw":
        try {
          return { ok: true, requests: [parseRawRequest(text)], message: RAW_OK, warnings: [] };
        } catch (error) {
          return { ok: false, error: `${RAW_INVALID}：${error instanceof Error ? error.message : String(error)}` };
        }
      case "json": {
        const document: unknown = JSON.parse(text.trim());
        if (!isOpenApiLike(document)) return { ok: false, error: NOT_OPENAPI };
        return fromOpenApi(document, (n) => `导入了 ${n} 个请求`);
      }
      default:
        return { ok: false, error: unrecognisedDetail(text) };
    }
  } catch (error) {
    return failure(error, "导入失败");
  }
}

export const FILE_TYPES_ONLY = "仅支持 .json, .yaml, .yml 文件";
export const YAML_REFUSED = "YAML 格式暂不支持，请使用 JSON 格式";

// A chosen or dropped file's text, read as an OpenAPI document.
export function importFileText(name: string, text: string): ImportOutcome {
  const lower = name.toLowerCase();
  if (!lower.endsWith(".json") && !lower.endsWith(".yaml") && !lower.endsWith(".yml"))
    return { ok: false, error: FILE_TYPES_ONLY };
  if (!lower.endsWith(".json")) return { ok: false, error: YAML_REFUSED };
  try {
    return fromOpenApi(JSON.parse(text), (n) => `成功导入 ${n} 个请求`);
  } catch (error) {
    return failure(error, "文件解析失败");
  }
}
