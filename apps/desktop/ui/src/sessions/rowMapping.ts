// Session and connection rows built from what the backend sends: the rows of
// list_sessions and list_connections, and the detail records both the list and
// the live events carry.
import type {
  CloseReason,
  Connection,
  DnsResult,
  RequestInfo,
  ResponseInfo,
  ResponseSslInfo,
  SessionSummary,
} from "../platform/bindings";
import { normalizeDomain, parseHostPort, splitUrl } from "./domain";
import { MAX_INLINE_BODY_BYTES } from "./types";
import type {
  ConnectionRow,
  DnsSourceValue,
  InlineBody,
  RequestDetail,
  ResponseDetail,
  ResponseSsl,
  SessionRow,
} from "../models/session";

// A base-10 integer from a number or a text ("5000", 5000); null otherwise.
export function parseInteger(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? Math.trunc(value) : null;
  if (typeof value !== "string") return null;
  const text = value.trim();
  if (!/^[+-]?\d+$/.test(text)) return null;
  const parsed = Number.parseInt(text, 10);
  return Number.isSafeInteger(parsed) ? parsed : null;
}

// A text that is not empty after trimming, else null.
export function filledText(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value : null;
}

export function normalizeCloseReason(reason: CloseReason | string | null | undefined | unknown): string | null {
  if (reason === null || reason === undefined) return null;
  if (typeof reason === "string") return reason;
  if (typeof reason === "object") return "Error" in (reason as Record<string, unknown>) ? "Error" : "Unknown";
  return "Unknown";
}

const DNS_SOURCES: Record<string, DnsSourceValue> = {
  system_resolver: "system_resolver",
  global_config: "global_config",
  rule: "rule",
  SystemResolver: "system_resolver",
  GlobalConfig: "global_config",
  Rule: "rule",
};

export function normalizeDnsSource(value: unknown): DnsSourceValue | null {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(DNS_SOURCES, value)
    ? DNS_SOURCES[value]
    : null;
}

export function mapResponseSslInfo(ssl: ResponseSslInfo | null | undefined): ResponseSsl | null {
  if (!ssl || typeof ssl !== "object") return null;
  return {
    encrypted: ssl.encrypted === true,
    reason: ssl.reason ?? null,
    domain: ssl.domain ?? null,
    clientIp: ssl.client_ip ?? null,
    clientScope: ssl.client_scope ?? null,
  };
}

// What a row takes from its URL, alike for a listed row and a live one: the
// URL's scheme as its protocol (the backend's name when the URL has none, as
// a tunnel's "host:port" has not), its host and its path with the query.
export function urlFieldsOf(url: string, backendProtocol: string | null | undefined) {
  const parts = splitUrl(url);
  return {
    parts,
    protocol: parts ? parts.scheme : (backendProtocol ?? ""),
    host: parts ? normalizeDomain(parts.host) : "",
    path: parts ? parts.pathname + parts.search : "",
  };
}

// Where a body is kept, which list rows name in their details' body_type;
// no kind of content.
const STORAGE_KINDS = new Set(["memory", "file", "none", "streaming"]);

// Read for every response event: no list of the headers made for it.
function contentTypeOf(headers: unknown): string {
  if (!headers || typeof headers !== "object") return "";
  const record = headers as Record<string, unknown>;
  for (const name in record) {
    if (name.length !== 12 || name.toLowerCase() !== "content-type") continue;
    const value = record[name];
    if (typeof value === "string") return value.toLowerCase();
  }
  return "";
}

// The row's resource type: the backend's content class (json, xml, html,
// text, form, multipart, binary, image, video, audio), with scripts and
// style sheets, which it counts as text or binary, told apart by their
// Content-Type, so the JS and CSS tabs find them.
export function resourceTypeFor(type: unknown, responseHeaders: unknown): string | null {
  const contentType = contentTypeOf(responseHeaders);
  if (contentType.includes("javascript") || contentType.includes("ecmascript")) return "javascript";
  if (contentType.includes("text/css")) return "stylesheet";
  const value = typeof type === "string" ? type.trim() : "";
  return value !== "" && !STORAGE_KINDS.has(value) ? value : null;
}

function headersOf(value: unknown): Record<string, string> {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, string>) : {};
}

// The request detail; every other field the backend sent (http_version,
// content_length...) is kept under its own name.
export function buildRequestDetail(info: RequestInfo | null | undefined): RequestDetail | null {
  if (!info || typeof info !== "object") return null;
  return {
    ...info,
    method: typeof info.method === "string" ? info.method : "",
    url: typeof info.url === "string" ? info.url : "",
    headers: headersOf(info.headers),
    body: info.body ?? null,
    bodyPath: info.body_storage ?? null,
    bodyType: info.body_type ?? null,
    bodyTruncated: info.body_truncated === true,
    bodySize: info.body_size ?? null,
  };
}

export function buildResponseDetail(info: ResponseInfo | null | undefined): ResponseDetail | null {
  if (!info || typeof info !== "object") return null;
  return {
    ...info,
    statusCode: typeof info.status_code === "number" ? info.status_code : 0,
    message: info.status_message ?? null,
    headers: headersOf(info.headers),
    setCookies: Array.isArray(info.set_cookies) ? info.set_cookies : [],
    isStreaming: info.is_streaming === true,
    responseCancelled: info.response_cancelled === true,
    ssl: mapResponseSslInfo(info.ssl),
    body: info.body ?? null,
    bodyPath: info.body_storage ?? null,
    bodyType: info.body_type ?? null,
    bodyTruncated: info.body_truncated === true,
    bodySize: info.body_size ?? null,
  };
}

// The connection row of a listed connection.
export function connectionToRow(connection: Connection): ConnectionRow {
  const { host, port } = parseHostPort(connection.client_addr);
  const info = connection.client_process_info ?? null;
  return {
    id: connection.id,
    clientIp: host,
    clientPort: port,
    proxy_protocol: connection.protocol,
    state: connection.state === "Completed" ? "Completed" : "Active",
    serverAddr: connection.server_addr ?? null,
    createdAt: connection.created_at,
    closedAt: connection.closed_at ?? null,
    closeReason: normalizeCloseReason(connection.close_reason),
    closeReasonMessage: connection.close_reason_message ?? null,
    clientProcessInfo: info,
    processIconPath: info?.icon_path ?? null,
    connection_id: connection.id,
    client_addr: connection.client_addr,
    protocol: connection.protocol,
    timestamp: connection.created_at,
    client_process_info: info,
  };
}

// A row of list_sessions. The summary's own fields stay under the backend's
// names beside the interface's.
export function summaryToRow(
  summary: SessionSummary & { unread?: boolean },
  connections: ReadonlyMap<string, ConnectionRow>,
): SessionRow {
  const connection = connections.get(summary.connection_id) ?? null;
  const process = connection?.clientProcessInfo ?? null;
  const url = typeof summary.url === "string" ? summary.url : "";
  const fields = urlFieldsOf(url, summary.protocol);
  const timing = summary.timing;
  const domain = normalizeDomain(filledText(summary.domain) ?? fields.host);
  const source = normalizeDnsSource(summary.dns_source);
  const dns: DnsResult | null = source
    ? { domain, ip: summary.server_ip ?? "", duration_ms: timing?.dns_ms ?? 0, source }
    : null;
  return {
    ...summary,
    id: summary.id,
    connectionId: summary.connection_id,
    connection,
    domain,
    path: fields.path,
    protocol: fields.protocol,
    protocolMsg: summary.protocol,
    method: summary.method,
    url,
    status: summary.status_code,
    statusMessage: summary.response?.status_message ?? null,
    durationMs: timing?.total_ms ?? 0,
    ttfb: timing?.ttfb_ms ?? null,
    timing,
    time: summary.created_at,
    clientIp: filledText(summary.client_ip) ?? connection?.clientIp ?? null,
    clientPort: parseInteger(summary.client_port) ?? connection?.clientPort ?? null,
    processName: filledText(summary.process_name) ?? filledText(process?.name) ?? filledText(process?.command) ?? null,
    processId: parseInteger(summary.process_id) ?? process?.pid ?? null,
    processIconPath: filledText(summary.process_icon_path) ?? connection?.processIconPath ?? null,
    tls: summary.tls_info ?? null,
    dns,
    request: buildRequestDetail(summary.request),
    response: buildResponseDetail(summary.response),
    resourceType: resourceTypeFor(summary.resource_type, summary.response?.headers),
    matched_rules: Array.isArray(summary.matched_rules) ? summary.matched_rules : [],
    isError: summary.error === true,
    errmsg: filledText(summary.error_msg) ?? undefined,
    pinned: summary.is_pinned === true,
    saved: summary.is_important === true,
    notes: summary.note ?? null,
    note: summary.note ?? null,
    colors: summary.colors ?? null,
    unread: summary.unread === true,
  };
}

// ---- Inline bodies ------------------------------------------------------------

function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      bytes += 4;
      i++;
    } else bytes += 3;
    // Past the limit the exact figure no longer matters.
    if (bytes > MAX_INLINE_BODY_BYTES) return bytes;
  }
  return bytes;
}

export function inlineBodySize(body: InlineBody, declared: number | null | undefined): number {
  if (typeof declared === "number" && Number.isFinite(declared)) return declared;
  if (typeof body === "string") return utf8Length(body);
  if (body instanceof Uint8Array) return body.byteLength;
  return Array.isArray(body) ? body.length : 0;
}

function keepable(body: InlineBody | null | undefined, declared: number | null | undefined): boolean {
  if (body === null || body === undefined) return true;
  const size = inlineBodySize(body, declared);
  return size === 0 || size <= MAX_INLINE_BODY_BYTES;
}

function hasBody(detail: { body?: InlineBody | null; rawBody?: InlineBody | null }): boolean {
  return (
    (detail.body !== null && detail.body !== undefined) || (detail.rawBody !== null && detail.rawBody !== undefined)
  );
}

function prunedDetail<T extends RequestDetail | ResponseDetail>(
  detail: T | null | undefined,
  selected: boolean,
): T | null | undefined {
  if (!detail || !hasBody(detail)) return detail;
  const keepBody = selected && keepable(detail.body, detail.bodySize);
  const keepRaw = selected && keepable(detail.rawBody, detail.bodySize);
  if (keepBody && keepRaw) return detail;
  const next = { ...detail };
  if (!keepBody) next.body = null;
  if (!keepRaw && "rawBody" in next) next.rawBody = null;
  return next;
}

// The row with its inline bodies kept only when it is the selected one and
// they are at most 64 KiB; the same object when nothing goes.
export function pruneRowBodies(row: SessionRow, selected: boolean): SessionRow {
  const request = prunedDetail(row.request, selected);
  const response = prunedDetail(row.response, selected);
  if (request === row.request && response === row.response) return row;
  return { ...row, request, response };
}
