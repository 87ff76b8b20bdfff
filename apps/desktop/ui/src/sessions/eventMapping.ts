// What each live session event does to the rows: a partial row to merge, a
// connection to merge, flashes for the side lists. Pure: the caller hands in
// the rows and connections current at the moment the event is applied.
import type { MatchedRule, RequestInfo, ResponseInfo, SessionEvent, StageTiming, Timing } from "../platform/bindings";
import { normalizeDomain, parseHostPort } from "./domain";
import {
  buildRequestDetail,
  buildResponseDetail,
  filledText,
  normalizeCloseReason,
  parseInteger,
  resourceTypeFor,
  urlFieldsOf,
} from "./rowMapping";
import { normalizeMatchedRules, resolveClientIdentity } from "./eventFields";
import type { SidebarFlashKind } from "./types";
import type { ConnectionRow, ResponseDetail, SessionRow } from "../models/session";

export type SessionPatch = Partial<SessionRow> & { id: string };
export type ConnectionPatch = Partial<ConnectionRow> & { id: string };

export interface EventLookup {
  row(id: string): SessionRow | undefined;
  connection(id: string): ConnectionRow | undefined;
}

export interface EventEffect {
  session?: SessionPatch;
  connection?: ConnectionPatch;
  // Only applied to a connection that is already known.
  connectionUpdate?: ConnectionPatch;
  flashes?: Array<[SidebarFlashKind, string]>;
  refreshStats?: boolean;
  // SessionCompleted: the row is settled; later stage events for it are stale.
  settles?: boolean;
  // Patches of other rows, applied only to rows that are loaded (a tunnel's
  // count of sessions, its end).
  related?: SessionPatch[];
  // Those rows are settled too.
  settlesRelated?: boolean;
}

export const ZERO_TIMING: Timing = {
  timestamp_accepted_ms: 0,
  timestamp_mitm_cert_ready_ms: 0,
  timestamp_upstream_connect_start_ms: 0,
  timestamp_upstream_connected_ms: 0,
  timestamp_tls_handshake_start_ms: 0,
  timestamp_tls_handshake_end_ms: 0,
  dns_ms: 0,
  tcp_ms: 0,
  tls_ms: 0,
  ttfb_ms: 0,
  download_ms: 0,
  total_ms: 0,
};

function zeroStageTiming(startedAt: number): StageTiming {
  return {
    dns_ms: 0,
    tcp_ms: 0,
    tls_ms: 0,
    ttfb_ms: 0,
    download_ms: 0,
    total_ms: 0,
    started_at_ms: startedAt,
    completed_at_ms: 0,
    tcp_started_at_ms: 0,
    tcp_completed_at_ms: 0,
    tls_started_at_ms: 0,
    tls_completed_at_ms: 0,
  };
}

export { normalizeMatchedRules, resolveClientIdentity };
export type { ClientIdentity, NormalizedMatchedRule } from "./eventFields";

export function isConnectLike(
  row: Pick<SessionRow, "method" | "protocol" | "protocolMsg"> | undefined | null,
): boolean {
  if (!row) return false;
  return (
    (typeof row.method === "string" && row.method.toUpperCase() === "CONNECT") ||
    (typeof row.protocol === "string" && row.protocol.toUpperCase() === "CONNECT") ||
    (typeof row.protocolMsg === "string" && row.protocolMsg.includes("CONNECT"))
  );
}

type DataOf<K extends SessionEvent["type"]> = Extract<SessionEvent, { type: K }>["data"];

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function flash(list: Array<[SidebarFlashKind, string]>, kind: SidebarFlashKind, value: unknown): void {
  if (typeof value === "string" && value.trim() !== "") list.push([kind, value]);
}

function connectionOf(lookup: EventLookup, id: unknown, row?: SessionRow): ConnectionRow | null {
  return (typeof id === "string" ? lookup.connection(id) : undefined) ?? row?.connection ?? null;
}

function connectionAccepted(data: DataOf<"ConnectionAccepted">): EventEffect {
  const { host, port } = parseHostPort(data.client_addr);
  const info = data.client_process_info ?? null;
  return {
    connection: {
      id: data.connection_id,
      clientIp: host,
      clientPort: port,
      proxy_protocol: data.protocol,
      state: "Active",
      serverAddr: null,
      createdAt: data.timestamp,
      closedAt: null,
      closeReason: null,
      closeReasonMessage: null,
      clientProcessInfo: info,
      processIconPath: info?.icon_path ?? null,
      connection_id: data.connection_id,
      client_addr: data.client_addr,
      protocol: data.protocol,
      timestamp: data.timestamp,
      client_process_info: info,
    },
  };
}

function sessionStarted(data: DataOf<"SessionStarted">, lookup: EventLookup): EventEffect {
  const connection = connectionOf(lookup, data.connection_id);
  const process = connection?.clientProcessInfo ?? null;
  const url = text(data.url);
  const fields = urlFieldsOf(url, data.protocol);
  const parts = fields.parts;
  const method = text(data.method);
  const session: SessionPatch = {
    id: data.session_id,
    connectionId: data.connection_id,
    protocol: fields.protocol,
    protocolMsg: data.protocol,
    method,
    url,
    domain: normalizeDomain(parts?.host || filledText(data.server_addr) || ""),
    path: fields.path,
    time: data.timestamp,
    connection,
    clientIp: connection?.clientIp ?? "",
    processName: filledText(process?.command) ?? "",
    processId: process?.pid ?? null,
    processIconPath: filledText(data.process_icon_path) ?? connection?.processIconPath ?? null,
    parentSessionId: data.parent_session_id ?? null,
    streamId: data.stream_id ?? null,
    serverAddr: text(data.server_addr),
  };
  if (method !== "" && url !== "") session.request = { method, url, headers: {}, bodyTruncated: false };
  const flashes: Array<[SidebarFlashKind, string]> = [];
  if (parts) flash(flashes, "domain", normalizeDomain(parts.host));
  flash(flashes, "process", process?.name);
  flash(flashes, "device", connection?.clientIp);
  const effect: EventEffect = { session, flashes, refreshStats: true };
  // A tunnel ends with its connection, which names it; a session inside a
  // tunnel counts as one of its sessions.
  if (isConnectLike(session) && typeof data.connection_id === "string") {
    effect.connectionUpdate = { id: data.connection_id, tunnelSessionId: data.session_id };
  }
  countInTunnel(effect, session, data.parent_session_id, lookup);
  return effect;
}

// A session inside a tunnel counts once among its sessions, from whichever of
// its start or its completion arrives (a batch may leave the start out).
function countInTunnel(effect: EventEffect, session: SessionPatch, parentId: unknown, lookup: EventLookup): void {
  if (typeof parentId !== "string" || parentId === session.id || lookup.row(session.id)?.tunnelCounted) return;
  const parent = lookup.row(parentId);
  if (!parent || !isConnectLike(parent)) return;
  session.tunnelCounted = true;
  effect.related = [...(effect.related ?? []), { id: parent.id, tunnelSessions: (parent.tunnelSessions ?? 0) + 1 }];
}

// The connection's end ends its tunnel row: no answer is coming for it.
function connectionClosed(data: DataOf<"ConnectionClosed">, lookup: EventLookup): EventEffect | null {
  const connection = lookup.connection(data.connection_id);
  const closedAt = typeof data.timestamp === "number" ? data.timestamp : Date.now();
  const effect: EventEffect = {
    connectionUpdate: {
      id: data.connection_id,
      state: "Completed",
      closedAt,
      closeReason: normalizeCloseReason(data.reason),
    },
  };
  const tunnel = connection?.tunnelSessionId ? lookup.row(connection.tunnelSessionId) : undefined;
  if (tunnel && isConnectLike(tunnel)) {
    const patch: SessionPatch = { id: tunnel.id, state: "completed", completed_at: closedAt };
    if (typeof tunnel.time === "number" && closedAt >= tunnel.time && !(Number(tunnel.durationMs) > 0)) {
      patch.durationMs = closedAt - tunnel.time;
    }
    effect.related = [patch];
    effect.settlesRelated = true;
  }
  return effect;
}

function tcpConnected(data: DataOf<"TcpConnected">, row: SessionRow | undefined): EventEffect {
  const dns = Number(data.dns_ms) || 0;
  const connect = Number(data.connect_duration_ms) || 0;
  const timing: Timing = { ...ZERO_TIMING, ...row?.timing, dns_ms: dns, tcp_ms: connect };
  const timingDetail: StageTiming = {
    ...zeroStageTiming(row?.time ?? 0),
    ...row?.timingDetail,
    dns_ms: dns,
    tcp_ms: connect,
  };
  const connectLike = isConnectLike(row);
  if (connectLike && !(timing.total_ms > 0)) timing.total_ms = dns + connect;
  const session: SessionPatch = { id: data.session_id, timing, timingDetail };
  if (connectLike) session.durationMs = timing.total_ms;
  return { session };
}

function requestReceived(data: DataOf<"RequestReceived">, row: SessionRow | undefined): EventEffect {
  const request = data.request as RequestInfo | null | undefined;
  const url = text(request?.url);
  const fields = urlFieldsOf(url, row?.protocolMsg ?? row?.protocol);
  return {
    session: {
      id: data.session_id,
      method: text(request?.method),
      url,
      protocol: fields.protocol,
      path: fields.path,
      domain: fields.host,
      request: buildRequestDetail(request),
    },
  };
}

function responseReceived(data: DataOf<"ResponseReceived">, row: SessionRow | undefined): EventEffect {
  const response = data.response as ResponseInfo | null | undefined;
  const detail = buildResponseDetail(response);
  const session: SessionPatch = {
    id: data.session_id,
    status: detail?.statusCode ?? 0,
    statusMessage: response?.status_message ?? null,
    resourceType: resourceTypeFor(response?.body_type, response?.headers),
    response: detail,
  };
  if (isConnectLike(row)) {
    const total = row?.timing?.total_ms || row?.timingDetail?.total_ms || 0;
    session.durationMs = total !== 0 ? total : row?.durationMs;
  }
  return { session };
}

function dataTransferred(data: DataOf<"DataTransferred">, row: SessionRow | undefined): EventEffect {
  if (!row || !isConnectLike(row)) return {};
  const base: ResponseDetail = row.response ?? {
    statusCode: row.status ?? 0,
    headers: {},
    setCookies: [],
    isStreaming: false,
    responseCancelled: false,
    bodyTruncated: false,
  };
  const bytes = (Number(data.bytes_sent) || 0) + (Number(data.bytes_received) || 0);
  return { session: { id: data.session_id, response: { ...base, bodySize: bytes } } };
}

function serverAddrUpdate(row: SessionRow | undefined, serverAddr: unknown): ConnectionPatch | undefined {
  const address = typeof serverAddr === "string" ? serverAddr.trim() : "";
  if (address === "" || !row?.connectionId) return undefined;
  return { id: row.connectionId, serverAddr: address };
}

function serverConnected(data: DataOf<"ServerConnected">, row: SessionRow | undefined): EventEffect {
  return {
    session: {
      id: data.session_id,
      serverAddr: filledText(data.server_addr) ?? undefined,
      downstreamProxyAddr: filledText(data.downstream_proxy_addr) ?? undefined,
    },
    connectionUpdate: serverAddrUpdate(row, data.server_addr),
  };
}

// A lean completion (see platform's subscription) leaves out what its earlier
// events said: connection, protocol, method, URL and status when unchanged, the
// stages' records but for the members that changed, the bodies, empty members.
type CompletedData = DataOf<"SessionCompleted"> & {
  request_changes?: Partial<RequestInfo> | null;
  response_changes?: Partial<ResponseInfo> | null;
};

// The record a completion gives: its own, else the changes to the row's.
function completedPart<T>(own: T | null | undefined, changes: Partial<T> | null | undefined, held: unknown): T | null {
  if (own) return own;
  return changes && held ? { ...(held as T), ...changes } : null;
}

function sessionCompleted(data: CompletedData, row: SessionRow | undefined, lookup: EventLookup): EventEffect {
  const connectionId = data.connection_id ?? row?.connectionId;
  const backendProtocol = data.protocol ?? row?.protocolMsg;
  const connection = connectionOf(lookup, connectionId, row);
  const identity = resolveClientIdentity(data, row, connection);
  const request = completedPart<RequestInfo>(data.request, data.request_changes, row?.request);
  const response = completedPart<ResponseInfo>(data.response, data.response_changes, row?.response);
  const method = filledText(data.method) ?? filledText(request?.method) ?? row?.method ?? "";
  const url = filledText(data.url) ?? filledText(request?.url) ?? row?.url ?? "";
  // A lean completion of a row newer ones pushed out has no heads to make it
  // again from: it stays out, as a reload would find it; the counts follow.
  if (!row && url === "") return { refreshStats: true };
  const fields = urlFieldsOf(url, backendProtocol);
  const parts = fields.parts;
  // A 0 is "not known": a completion without a status keeps the one the
  // response gave.
  const status =
    typeof data.status_code === "number" && data.status_code > 0
      ? data.status_code
      : typeof response?.status_code === "number" && response.status_code > 0
        ? response.status_code
        : (row?.status ?? 0);
  const responseDetail: ResponseDetail | null | undefined = response
    ? {
        ...(buildResponseDetail(response) as ResponseDetail),
        isStreaming: false,
        // The row's TLS note is already in the interface's shape.
        ...(data.response || !row?.response || data.response_changes?.ssl !== undefined
          ? {}
          : { ssl: row.response.ssl }),
      }
    : row?.response
      ? { ...row.response, isStreaming: false }
      : row?.response;
  // The lean form leaves out the durations that are 0.
  const timing = data.timing ? { ...ZERO_TIMING, ...data.timing } : row?.timing;
  const session: SessionPatch = {
    id: data.session_id,
    connectionId,
    method,
    url,
    domain: normalizeDomain(filledText(data.domain) ?? parts?.host ?? ""),
    path: fields.path,
    protocol: fields.protocol,
    protocolMsg: backendProtocol,
    status,
    statusMessage: data.status_message ?? responseDetail?.message ?? null,
    durationMs: timing?.total_ms ?? 0,
    ttfb: timing?.ttfb_ms ?? null,
    timing,
    // Not in the lean form: the row keeps its stages' record.
    timingDetail: "timing_detail" in data ? (data.timing_detail ?? null) : (row?.timingDetail ?? null),
    clientPort: parseInteger(data.client_port) ?? connection?.clientPort ?? row?.clientPort ?? null,
    processIconPath: filledText(data.process_icon_path) ?? row?.processIconPath ?? null,
    serverAddr: data.server_addr ?? null,
    downstreamProxyAddr: data.downstream_proxy_addr ?? null,
    tls: data.tls ?? null,
    proxy: data.proxy ?? null,
    request: request ? buildRequestDetail(request) : row?.request,
    response: responseDetail,
    // The response's class, as a listed row has it.
    resourceType: resourceTypeFor(responseDetail?.bodyType ?? response?.body_type, responseDetail?.headers),
    matched_rules: normalizeMatchedRules(data.matched_rules) as MatchedRule[],
    dns: data.dns ?? null,
    isError: data.error === true,
    errmsg: filledText(data.error_msg) ?? undefined,
    parentSessionId: data.parent_session_id ?? null,
    streamId: data.stream_id ?? null,
    time: row?.time ?? data.timestamp,
    // Ended, with or without an answer: nothing more is coming for it.
    state: "completed",
  };
  if (identity.clientIp !== null) session.clientIp = identity.clientIp;
  if (identity.processName !== null) session.processName = identity.processName;
  if (identity.processId !== null) session.processId = identity.processId;
  const flashes: Array<[SidebarFlashKind, string]> = [];
  if (parts) flash(flashes, "domain", normalizeDomain(parts.host));
  flash(flashes, "process", data.process_name);
  flash(flashes, "device", data.client_ip);
  const effect: EventEffect = {
    session,
    connectionUpdate: serverAddrUpdate(row ?? { id: data.session_id, connectionId }, data.server_addr),
    flashes,
    refreshStats: true,
    settles: true,
  };
  countInTunnel(effect, session, data.parent_session_id, lookup);
  return effect;
}

// Stage events that a completed row has already taken in: arriving after its
// completion (a late delivery), they would turn it back into a running one.
const STAGE_EVENTS = new Set([
  "SessionStarted",
  "TcpConnected",
  "RequestReceived",
  "ResponseReceived",
  "ServerConnected",
]);

function idOf(message: { type: string; data: Record<string, unknown> }): string | null {
  const id = message.type === "TlsHandshakeComplete" ? message.data.session_connect_id : message.data.session_id;
  return typeof id === "string" && id !== "" ? id : null;
}

// The effect of one channel message; null for a message that changes nothing
// (an unknown type, an ignored variant, a malformed payload).
export function mapSessionEvent(
  message: unknown,
  lookup: EventLookup,
  settled: (id: string) => boolean = () => false,
): EventEffect | null {
  if (!message || typeof message !== "object") return null;
  const { type, data } = message as { type?: unknown; data?: unknown };
  if (typeof type !== "string" || !data || typeof data !== "object") return null;
  const typed = { type, data: data as Record<string, unknown> };
  if (type === "ConnectionAccepted") {
    const d = data as DataOf<"ConnectionAccepted">;
    return typeof d.connection_id === "string" && d.connection_id !== "" ? connectionAccepted(d) : null;
  }
  if (type === "ConnectionClosed") {
    const d = data as DataOf<"ConnectionClosed">;
    return typeof d.connection_id === "string" && d.connection_id !== "" ? connectionClosed(d, lookup) : null;
  }
  const id = idOf(typed);
  if (id === null) return null;
  if (STAGE_EVENTS.has(type) && settled(id)) return null;
  const row = lookup.row(id);
  switch (type) {
    case "SessionStarted":
      return sessionStarted(data as DataOf<"SessionStarted">, lookup);
    case "TlsHandshakeComplete": {
      const tls = (data as DataOf<"TlsHandshakeComplete">).tls;
      return { session: { id, tls: tls && typeof tls === "object" ? { ...tls } : null } };
    }
    case "TcpConnected":
      return tcpConnected(data as DataOf<"TcpConnected">, row);
    case "RequestReceived":
      return requestReceived(data as DataOf<"RequestReceived">, row);
    case "ResponseReceived":
      return responseReceived(data as DataOf<"ResponseReceived">, row);
    case "DataTransferred":
      return dataTransferred(data as DataOf<"DataTransferred">, row);
    case "ServerConnected":
      return serverConnected(data as DataOf<"ServerConnected">, row);
    case "SessionCompleted":
      return sessionCompleted(data as CompletedData, row, lookup);
    default:
      return null;
  }
}
