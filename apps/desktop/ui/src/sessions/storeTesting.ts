// Test helpers for the session store's tests: the summaries list_sessions
// answers with, the live events of a session, and plain rows.
import type { SessionSummary, Timing } from "../platform/bindings";
import type { SessionRow } from "../models/session";

export const timing: Timing = {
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
  total_ms: 10,
};

export function summary(id: string, over: Partial<SessionSummary> = {}): SessionSummary {
  return {
    id,
    connection_id: "c1",
    protocol: "HTTP/1.1",
    method: "GET",
    url: `http://list.test/${id}`,
    domain: "list.test:80",
    status_code: 200,
    state: "Completed",
    proxy_protocol: "http",
    error: false,
    created_at: 1000,
    timing,
    is_bypass: false,
    matched_rules: [],
    request: { method: "GET", url: `http://list.test/${id}`, headers: {} },
    response: { status_code: 200, headers: {}, set_cookies: [] },
    is_pinned: false,
    is_important: false,
    ...over,
  };
}

export const ev = (type: string, data: Record<string, unknown>) => ({ type, data });
export const started = (id: string, url = `http://live.test/${id}`) =>
  ev("SessionStarted", {
    session_id: id,
    connection_id: "c1",
    protocol: "HTTP/1.1",
    timestamp: 2000,
    server_addr: "",
    method: "GET",
    url,
  });
export const completed = (id: string, over: Record<string, unknown> = {}) =>
  ev("SessionCompleted", {
    session_id: id,
    connection_id: "c1",
    protocol: "HTTP/1.1",
    method: "GET",
    url: `http://live.test/${id}`,
    status_code: 200,
    timing,
    error: false,
    timestamp: 3000,
    matched_rules: [],
    ...over,
  });

export function rows(n: number, prefix = "r"): SessionRow[] {
  return Array.from({ length: n }, (_, i) => ({ id: `${prefix}${i}`, url: `http://x.test/${i}`, unread: false }));
}
