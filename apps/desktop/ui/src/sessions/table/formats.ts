// What the session table's cells show for a row. No React here.
import type { SessionRow } from "../../models/session";

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"];

// 0 -> "0 B"; 1536 -> "1.50 KB"; 2048 -> "2 KB".
export function displaySize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes === 0) return "0 B";
  let value = bytes;
  let unit = 0;
  while (unit < SIZE_UNITS.length - 1 && Math.abs(value) / 1024 >= 1) {
    value /= 1024;
    unit += 1;
  }
  const text = Number.isInteger(value) ? String(value) : value.toFixed(2);
  return `${text} ${SIZE_UNITS[unit]}`;
}

// 999 -> "999ms"; 1234 -> "1.23s"; no value -> "-".
export function formatDuration(ms: number | null | undefined): string {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "-";
  if (ms < 1000) return `${Math.trunc(ms)}ms`;
  return `${(ms / 1000).toFixed(2)}s`;
}

function two(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

// Local time: "HH:MM:SS" for today's rows, "MM-DD HH:MM:SS" for older ones.
export function formatDate(time: number | null | undefined, now: Date = new Date()): string {
  if (typeof time !== "number" || !Number.isFinite(time)) return "-";
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return "-";
  const clock = `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
  const today =
    date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  return today ? clock : `${two(date.getMonth() + 1)}-${two(date.getDate())} ${clock}`;
}

export type BadgeColor = "green" | "yellow" | "red" | "gray";

export function statusColor(status: number): BadgeColor {
  if (status >= 200 && status <= 299) return "green";
  if (status >= 300 && status <= 399) return "yellow";
  return "red";
}

const METHOD_COLORS: Record<string, string> = {
  GET: "green",
  POST: "indigo",
  PUT: "amber",
  DELETE: "red",
  PATCH: "violet",
  HEAD: "pink",
  OPTIONS: "gold",
  CONNECT: "cyan",
};

export function methodColor(method: string): string {
  return METHOD_COLORS[method.toUpperCase()] ?? "gray";
}

export function isConnectRow(row: SessionRow): boolean {
  return (row.method ?? "").toUpperCase() === "CONNECT" || (row.protocol ?? "").toUpperCase() === "CONNECT";
}

export function methodText(row: SessionRow): string {
  return isConnectRow(row) ? "CONNECT" : (row.method ?? "");
}

// Methods whose names are long enough to need the smaller type.
export function isSmallMethod(method: string): boolean {
  return method === "CONNECT" || method === "PROPFIND" || method === "OPTIONS";
}

// The url column: a tunnel shows https:// and the name the client asked for.
export function urlText(row: SessionRow): string {
  if ((row.protocol ?? "").toUpperCase() === "CONNECT") {
    const sni = row.tls_info?.sni || row.tls?.sni || row.domain;
    return sni ? `https://${sni}` : "/";
  }
  return row.url || row.request?.url || "/";
}

// The host part of an address ("1.2.3.4:80", "[::1]:8080", "host").
export function hostOf(address: string): string {
  const text = address.trim();
  if (text.startsWith("[")) {
    const end = text.indexOf("]");
    return end > 0 ? text.slice(1, end) : text;
  }
  const colons = text.split(":").length - 1;
  if (colons === 1) return text.slice(0, text.indexOf(":"));
  return text;
}

export function upstreamProxyAddr(row: SessionRow): string | null {
  if (row.downstreamProxyAddr) return row.downstreamProxyAddr;
  if (row.downstream_proxy_ip)
    return row.downstream_proxy_port
      ? `${row.downstream_proxy_ip}:${row.downstream_proxy_port}`
      : row.downstream_proxy_ip;
  return null;
}

export function dnsSource(row: SessionRow): string | null {
  const source = row.dns?.source ?? row.dns_source ?? null;
  return typeof source === "string" && source !== "" ? source : null;
}

export function isGlobalDns(row: SessionRow): boolean {
  const source = dnsSource(row);
  return source === "global_config" || source === "GlobalConfig";
}

// The DNS answer came from the global configuration or from a rule.
export function isDnsOverride(row: SessionRow): boolean {
  const source = dnsSource(row);
  return isGlobalDns(row) || source === "rule" || source === "Rule";
}

export interface TargetAddr {
  text: string;
  viaUpstream: boolean;
  dnsOverride: boolean;
}

export function targetAddr(row: SessionRow): TargetAddr {
  const upstream = upstreamProxyAddr(row);
  if (upstream) return { text: upstream, viaUpstream: true, dnsOverride: false };
  const server = row.serverAddr || row.server_ip || "";
  return { text: server ? hostOf(server) : "-", viaUpstream: false, dnsOverride: isDnsOverride(row) };
}

function headerValue(headers: Record<string, string> | undefined, name: string): string | undefined {
  if (!headers) return undefined;
  const direct = headers[name];
  if (direct !== undefined) return direct;
  for (const key of Object.keys(headers)) if (key.toLowerCase() === name) return headers[key];
  return undefined;
}

// The response's size: its body size, else its content-length header.
export function responseSize(row: SessionRow): number | null {
  const response = row.response;
  if (!response) return null;
  if (typeof response.bodySize === "number" && Number.isFinite(response.bodySize)) return response.bodySize;
  const length = headerValue(response.headers, "content-length");
  if (length === undefined || length.trim() === "") return null;
  const value = Number(length);
  return Number.isFinite(value) && value >= 0 ? value : null;
}

export function sizeText(row: SessionRow): string {
  const size = responseSize(row);
  return size === null ? "-" : displaySize(size);
}

// The response was not decrypted (the tunnel passed through as it was).
export function isUndecrypted(row: SessionRow): boolean {
  return row.response?.ssl?.encrypted === true;
}

export function clientIpText(row: SessionRow): string {
  return row.clientIp || row.connection?.clientIp || "-";
}

export function domainText(row: SessionRow): string {
  const domain = row.domain || "";
  if (domain) return hostOf(domain) || "-";
  try {
    return row.url ? new URL(row.url).hostname || "-" : "-";
  } catch {
    return "-";
  }
}

export function protocolText(row: SessionRow): string {
  return row.protocol ? row.protocol.toUpperCase() : "-";
}

export function isStreaming(row: SessionRow): boolean {
  return row.response?.isStreaming === true;
}

export function isCancelled(row: SessionRow): boolean {
  return row.response?.responseCancelled === true;
}

// A row the backend reports finished (list rows carry its state), so a
// missing status no longer means an answer is coming.
export function isSettled(row: SessionRow): boolean {
  const state = typeof row.state === "string" ? row.state.toLowerCase() : "";
  return state === "completed" || state === "failed" || typeof row.completed_at === "number";
}

export function statusOf(row: SessionRow): number {
  const status = row.status ?? row.response?.statusCode ?? 0;
  return typeof status === "number" && Number.isFinite(status) ? status : 0;
}

// The row still waits for its answer: no status yet, no error, not streaming,
// not cancelled and not reported finished.
// A tunnel row waits for no answer: it shows the tunnel instead.
export function isAwaiting(row: SessionRow): boolean {
  return (
    !(statusOf(row) > 0) &&
    !row.isError &&
    !isStreaming(row) &&
    !isCancelled(row) &&
    !isSettled(row) &&
    !isConnectRow(row)
  );
}

// The tunnel a CONNECT row stands for while no status says more: its host and
// the sessions it carried, and whether it is still open.
export function tunnelText(row: SessionRow): { label: string; title: string; open: boolean } {
  const host = row.tls_info?.sni || row.tls?.sni || row.domain || "";
  const count = row.tunnelSessions ?? 0;
  return {
    label: count > 0 ? `隧道 · ${count}` : "隧道",
    title: `${host || "-"} · ${count} 个会话${isSettled(row) ? " · 已关闭" : ""}`,
    open: !isSettled(row),
  };
}

const ABORT_MARKERS = ["BP_ABORT_REQUEST", "BP_ABORT_RESPONSE"];

export function isBreakpointAborted(row: SessionRow): boolean {
  const text = row.errmsg ?? row.error_msg ?? "";
  return ABORT_MARKERS.some((marker) => text.includes(marker));
}

// The text after the first "|" of an abort's error text.
export function abortReason(errmsg: string): string {
  const bar = errmsg.indexOf("|");
  const text = bar >= 0 ? errmsg.slice(bar + 1) : errmsg;
  return text.trim() === "" ? "断点手动中止" : text;
}

export function hasRules(row: SessionRow): boolean {
  return (row.matched_rules?.length ?? 0) > 0;
}

// A highlight colour set by the user, when there is one.
export function highlightColor(row: SessionRow): string | null {
  const value = (row.colors ?? "").trim();
  return value === "" ? null : value;
}

export const RULE_ACTION_LABELS: Record<string, string> = {
  forward: "转发",
  reject: "拒绝",
  modify_request: "修改请求",
  modify_response: "修改响应",
  rate_limit: "限速",
  delay: "延迟",
  dns_resolve: "DNS",
  quick_retry_breakpoint: "快速断点",
};

export function ruleActionLabel(action: string | null | undefined): string {
  if (action === null || action === undefined || action === "") return "未知";
  return RULE_ACTION_LABELS[action] ?? action;
}

export function ruleConditions(conditions: readonly string[] | null | undefined): string {
  return conditions && conditions.length > 0 ? `条件: ${conditions.join(", ")}` : "条件: 未记录";
}

// The row look's background, first match wins; a highlight colour is laid
// over it separately.
export type RowTone = "selected" | "streaming" | "globalDns" | "rules" | null;

export function rowTone(row: SessionRow, selected: boolean): RowTone {
  if (selected) return "selected";
  if (isStreaming(row)) return "streaming";
  if (isGlobalDns(row)) return "globalDns";
  if (hasRules(row)) return "rules";
  return null;
}
