// A captured session's detail as the session list's row, for the detached view.
import type { SessionDetailResponse, SessionSummary } from "../../platform/bindings";
import { summaryToRow } from "../rowMapping";
import type { SessionRow } from "../../models/session";

export function detailToRow(detail: SessionDetailResponse): SessionRow {
  const request = detail.request ?? { method: detail.method, url: detail.url, headers: detail.request_headers };
  const response = detail.response ?? { status_code: detail.status_code, headers: detail.response_headers };
  const summary = {
    id: detail.id,
    connection_id: detail.connection_id,
    protocol: detail.protocol,
    method: detail.method,
    url: detail.url,
    domain: "",
    status_code: detail.status_code,
    state: "",
    proxy_protocol: detail.protocol,
    error: false,
    created_at: detail.created_at,
    timing: detail.timing,
    client_ip: detail.client_ip,
    client_port: detail.client_port,
    process_id: detail.process_id,
    process_name: detail.process_name,
    is_bypass: false,
    matched_rules: [],
    user_agent: detail.user_agent,
    tls_info: detail.tls ?? null,
    request,
    response,
    is_pinned: false,
    is_important: false,
  } as SessionSummary;
  const row = summaryToRow(summary, new Map());
  return {
    ...row,
    timingDetail: detail.timing_detail ?? null,
    proxy: detail.proxy ?? null,
    dns: detail.dns ?? row.dns ?? null,
  };
}
