// The session row: one captured exchange as the interface holds it, with its
// request, response and connection. The session screen fills rows from the
// list commands and the live events; the composer, the tools and the retry
// read them.
import type {
  DnsResult,
  MatchedRule,
  ProcessInfo,
  ProxyInfo,
  SessionSummary,
  SslClientScope,
  SslInterceptReason,
  StageTiming,
  Timing,
  TlsInfo,
} from "../platform/bindings";

// An inline body as the backend sends it (a list of byte values) or as the
// interface keeps it once decoded.
export type InlineBody = string | Uint8Array | number[];

export interface BodyFields {
  body?: InlineBody | null;
  rawBody?: InlineBody | null;
  bodyPath?: string | null;
  bodyType?: string | null;
  bodyTruncated: boolean;
  bodySize?: number | null;
}

export interface RequestDetail extends BodyFields {
  method: string;
  url: string;
  headers: Record<string, string>;
  // Every other field the backend sent (http_version, content_length, ...).
  [extra: string]: unknown;
}

export interface ResponseSsl {
  encrypted: boolean;
  reason?: SslInterceptReason | null;
  domain?: string | null;
  clientIp?: string | null;
  clientScope?: SslClientScope | null;
}

export interface ResponseDetail extends BodyFields {
  statusCode: number;
  message?: string | null;
  headers: Record<string, string>;
  setCookies: string[];
  isStreaming: boolean;
  responseCancelled: boolean;
  ssl?: ResponseSsl | null;
  [extra: string]: unknown;
}

export type CloseReasonText = string;

export interface ConnectionRow {
  id: string;
  clientIp: string;
  clientPort?: number | null;
  proxy_protocol: string;
  state: "Active" | "Completed";
  serverAddr?: string | null;
  createdAt: number;
  closedAt: number | null;
  closeReason: CloseReasonText | null;
  closeReasonMessage?: string | null;
  clientProcessInfo?: ProcessInfo | null;
  processIconPath?: string | null;
  // The tunnel (CONNECT) session the connection opened, if any: it ends with it.
  tunnelSessionId?: string | null;
  // The backend's own fields, kept as sent.
  connection_id?: string;
  client_addr?: string;
  protocol?: string;
  timestamp?: number;
  client_process_info?: ProcessInfo | null;
}

export type DnsSourceValue = "system_resolver" | "global_config" | "rule";

export interface SessionRow extends Partial<
  Omit<SessionSummary, "id" | "request" | "response" | "timing" | "protocol" | "method" | "url" | "domain">
> {
  id: string;
  connectionId?: string;
  connection?: ConnectionRow | null;
  domain?: string;
  path?: string;
  protocol?: string;
  protocolMsg?: string;
  method?: string;
  url?: string;
  status?: number;
  statusMessage?: string | null;
  durationMs?: number;
  ttfb?: number | null;
  timing?: Timing;
  timingDetail?: StageTiming | null;
  time?: number;
  clientIp?: string | null;
  clientPort?: number | null;
  processName?: string | null;
  processId?: number | null;
  processIconPath?: string | null;
  serverAddr?: string | null;
  downstreamProxyAddr?: string | null;
  tls?: TlsInfo | null;
  proxy?: ProxyInfo | null;
  dns?: DnsResult | null;
  request?: RequestDetail | null;
  response?: ResponseDetail | null;
  resourceType?: string | null;
  matched_rules?: MatchedRule[];
  isError?: boolean;
  errmsg?: string;
  parentSessionId?: string | null;
  streamId?: number | string | null;
  pinned?: boolean;
  saved?: boolean;
  notes?: string | null;
  note?: string | null;
  colors?: string | null;
  unread?: boolean;
  // A tunnel row: how many sessions it carried so far.
  tunnelSessions?: number;
  // A session inside a tunnel: already counted among the tunnel's sessions.
  tunnelCounted?: boolean;
}

export function requestUrl(row: SessionRow): string {
  return row.request?.url || row.url || "";
}

// The rows of this window's session screen, for the screens that act on a
// row they were handed (the composer, the retry, the tools) and want it as it
// stands now. The session store provides them when it is made; until then no
// row is known.
let rowSource: ((id: string) => SessionRow | undefined) | null = null;

export function provideSessionRows(find: (id: string) => SessionRow | undefined): void {
  rowSource = find;
}

export function findRow(id: string): SessionRow | undefined {
  return rowSource?.(id);
}
