// The lean form of a session's events gives the row the full form gives, but
// for the bodies, which the inspector loads when it shows them.
import { describe, expect, test } from "vitest";

import { dropSupersededStages } from "./eventCoalesce";
import { mapSessionEvent, ZERO_TIMING } from "./eventMapping";
import { ev, lookup } from "./eventTesting";
import type { SessionRow } from "../models/session";

// A record without its body and its empty members (the lean form leaves
// those out of the backend's own keys, which a detail keeps beside its own).
function said(record: object | null | undefined) {
  return Object.fromEntries(
    Object.entries(record ?? {}).filter(([key, value]) => key !== "body" && value !== null && value !== false),
  );
}

// The row the events leave, each merged over the last as the store does.
function rowAfter(events: Array<ReturnType<typeof ev>>): SessionRow {
  let row: SessionRow | undefined;
  for (const event of events) {
    const patch = mapSessionEvent(event, lookup(row ? [row] : []))?.session;
    if (patch) row = { ...(row ?? {}), ...patch } as SessionRow;
  }
  return row as SessionRow;
}

const started = {
  session_id: "s1",
  connection_id: "c1",
  protocol: "HTTP",
  timestamp: 100,
  server_addr: "127.0.0.1:8080",
  method: "GET",
  url: "http://api.test:8080/a?x=1",
};
const requestHeads = {
  method: "GET",
  url: "http://api.test:8080/a?x=1",
  headers: { Host: "api.test:8080", Accept: "*/*" },
  http_version: "1.1",
  body_size: 0,
};
const responseHeads = {
  status_code: 200,
  status_message: "OK",
  headers: { "Content-Type": "text/css", "Content-Length": "4" },
  set_cookies: ["a=1"],
  http_version: "1.1",
  body_size: 4,
  body_storage: "memory",
  body_type: "text",
  ssl: { encrypted: true, client_ip: "127.0.0.1", domain: "api.test" },
};
const timing = { ...ZERO_TIMING, timestamp_accepted_ms: 99, dns_ms: 1, ttfb_ms: 3, total_ms: 5 };

const fullForm = [
  ev("SessionStarted", { ...started, parent_session_id: null, stream_id: null, process_icon_path: null }),
  ev("RequestReceived", { session_id: "s1", request: { ...requestHeads, body: null }, timestamp: 101 }),
  ev("ResponseReceived", {
    session_id: "s1",
    response: { ...responseHeads, body: [97, 98, 99, 100], is_streaming: true, response_cancelled: false },
    timestamp: 102,
  }),
  ev("SessionCompleted", {
    ...started,
    domain: "api.test",
    status_code: 200,
    status_message: "OK",
    timing,
    timing_detail: { total_ms: 5 },
    error: false,
    error_msg: null,
    tls: null,
    proxy: null,
    request: { ...requestHeads, body_storage: "none", body: null },
    response: { ...responseHeads, body: [97, 98, 99, 100], is_streaming: false, response_cancelled: false },
    dns: null,
    timestamp: 105,
    user_agent: null,
    client_ip: "127.0.0.1",
    matched_rules: [],
  }),
];

const leanForm = [
  ev("SessionStarted", started),
  ev("RequestReceived", { session_id: "s1", request: requestHeads }),
  ev("ResponseReceived", { session_id: "s1", response: { ...responseHeads, is_streaming: true } }),
  ev("SessionCompleted", {
    session_id: "s1",
    domain: "api.test",
    timing: { dns_ms: 1, ttfb_ms: 3, total_ms: 5 },
    timestamp: 105,
    server_addr: "127.0.0.1:8080",
    client_ip: "127.0.0.1",
    request_changes: { body_storage: "none" },
    response_changes: { is_streaming: false },
  }),
];

describe("a session in the lean form", () => {
  test("its completion leaves the row the full form leaves, without the bodies", () => {
    const full = rowAfter(fullForm);
    const lean = rowAfter(leanForm);
    const shown = (row: SessionRow) => ({
      connectionId: row.connectionId,
      method: row.method,
      url: row.url,
      domain: row.domain,
      path: row.path,
      protocol: row.protocol,
      protocolMsg: row.protocolMsg,
      status: row.status,
      statusMessage: row.statusMessage,
      durationMs: row.durationMs,
      ttfb: row.ttfb,
      resourceType: row.resourceType,
      isError: row.isError,
      serverAddr: row.serverAddr,
      clientIp: row.clientIp,
      time: row.time,
      state: row.state,
      timing: { ...row.timing, timestamp_accepted_ms: 0 },
      request: said(row.request),
      response: said(row.response),
    });
    expect(shown(lean)).toEqual(shown(full));
    expect(lean.response).toMatchObject({
      headers: responseHeads.headers,
      setCookies: ["a=1"],
      statusCode: 200,
      isStreaming: false,
      bodySize: 4,
      bodyPath: "memory",
      bodyType: "text",
      ssl: { encrypted: true, clientIp: "127.0.0.1", domain: "api.test" },
    });
    expect(lean.request).toMatchObject({ headers: requestHeads.headers, bodyPath: "none" });
    expect(lean.resourceType).toBe("stylesheet");
    expect(full.response?.body).toEqual([97, 98, 99, 100]);
    expect(lean.response?.body).toBeNull();
  });

  test("in one batch, the completion takes its stages' records in and they go, leaving the same row", () => {
    const batch = structuredClone(leanForm);
    const folded: unknown[] = [];
    const kept = dropSupersededStages(
      batch,
      (event) => event,
      (event) => folded.push(event),
    );
    expect(kept.map((event) => event.type)).toEqual(["SessionStarted", "SessionCompleted"]);
    expect(folded).toEqual([kept[1]]);
    expect(kept[1].data).not.toHaveProperty("request_changes");
    expect(kept[1].data.request).toEqual({ ...requestHeads, body_storage: "none" });
    const merged = rowAfter(leanForm);
    const coalesced = rowAfter(kept);
    expect({ ...coalesced, timingDetail: undefined }).toEqual({ ...merged, timingDetail: undefined });
  });

  test("what changed since the stages replaces what they said; a member gone is gone", () => {
    const row = rowAfter([
      ...leanForm.slice(0, 3),
      ev("SessionCompleted", {
        session_id: "s1",
        url: "http://api.test:8080/b",
        status_code: 304,
        timing: {},
        timestamp: 105,
        response_changes: { status_code: 304, headers: { ETag: "x" }, body_type: null, ssl: null },
      }),
    ]);
    expect(row).toMatchObject({ url: "http://api.test:8080/b", path: "/b", status: 304, durationMs: 0 });
    expect(row.connectionId).toBe("c1");
    expect(row.protocolMsg).toBe("HTTP");
    expect(row.timing).toEqual(ZERO_TIMING);
    expect(row.response).toMatchObject({ statusCode: 304, headers: { ETag: "x" }, bodyType: null, ssl: null });
    expect(row.response?.setCookies).toEqual(["a=1"]);
    expect(row.request?.headers).toEqual(requestHeads.headers);
  });

  test("the completion of a row no longer loaded makes no row without heads; the counts still follow", () => {
    const effect = mapSessionEvent(leanForm[3], lookup([]));
    expect(effect?.session).toBeUndefined();
    expect(effect?.refreshStats).toBe(true);
  });
});
