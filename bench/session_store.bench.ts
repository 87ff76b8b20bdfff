// The session store under live traffic: the cost of merging one frame's worth
// of events at 2,000 completed sessions/s (34 sessions of 5 events each per
// 16.7 ms frame) with 2000 rows held, beside the same frames with 20 rows held
// (the cost must not grow with the rows) and beside a per-event merge that
// looks the row up with findIndex and stores a new list each time (the usual
// way, the baseline this store is measured against).
import { expect, test, vi } from "vitest";

// No backend here: the statistics reloads the merges schedule answer nothing.
vi.mock("../apps/desktop/ui/src/platform/transport", () => ({
  invoke: async () => [],
  Channel: class {},
  page: { token: null, label: "main", native: false },
}));

import type { SessionRow } from "../apps/desktop/ui/src/models/session";

const { applySessionEvents, useSessionStore } = await import("../apps/desktop/ui/src/sessions/sessionStore");

const SESSIONS_PER_FRAME = 34;
const FRAMES = 400;

const timing = { timestamp_accepted_ms: 0, timestamp_mitm_cert_ready_ms: 0, timestamp_upstream_connect_start_ms: 0, timestamp_upstream_connected_ms: 0, timestamp_tls_handshake_start_ms: 0, timestamp_tls_handshake_end_ms: 0, dns_ms: 1, tcp_ms: 1, tls_ms: 0, ttfb_ms: 3, download_ms: 1, total_ms: 6 };

let next = 0;
function frame(): unknown[] {
  const out: unknown[] = [];
  for (let i = 0; i < SESSIONS_PER_FRAME; i++) {
    const id = `s${next++}`;
    const url = `http://bench.test/item/${id}?q=1`;
    out.push(
      { type: "SessionStarted", data: { session_id: id, connection_id: "c1", protocol: "HTTP/1.1", timestamp: next, server_addr: "", method: "GET", url } },
      { type: "TcpConnected", data: { session_id: id, connect_duration_ms: 1, dns_ms: 1, timestamp: next } },
      { type: "RequestReceived", data: { session_id: id, request: { method: "GET", url, headers: { host: "bench.test", accept: "*/*" } }, timestamp: next } },
      { type: "ResponseReceived", data: { session_id: id, response: { status_code: 200, headers: { "content-type": "application/json" }, set_cookies: [], body_size: 1536 }, timestamp: next } },
      { type: "SessionCompleted", data: { session_id: id, connection_id: "c1", protocol: "HTTP/1.1", method: "GET", url, status_code: 200, timing, error: false, timestamp: next, matched_rules: [], client_ip: "127.0.0.1", process_name: "curl" } },
    );
  }
  return out;
}

function seed(count: number): SessionRow[] {
  return Array.from({ length: count }, (_, i) => ({ id: `seed${i}`, url: `http://seed.test/${i}`, method: "GET", status: 200, unread: false }));
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.95)];

function measure(held: number, apply: (events: unknown[]) => void): number[] {
  useSessionStore.setState({ sessions: seed(held), connections: [], selectedSessionId: null });
  const frames = Array.from({ length: FRAMES + 20 }, frame);
  const times: number[] = [];
  frames.forEach((events, i) => {
    // Keep the list at its size: the cap does this at 2000; at 20 the rows a
    // frame added are taken off again outside the measured part.
    const start = performance.now();
    apply(events);
    const took = performance.now() - start;
    if (held < 2000) useSessionStore.setState({ sessions: useSessionStore.getState().sessions.slice(0, held) });
    if (i >= 20) times.push(took);
  });
  return times;
}

// The usual way: every event finds its row by scanning and stores a new list.
function naive(events: unknown[]): void {
  const store = useSessionStore.getState();
  for (const message of events) {
    const { data } = message as { data: { session_id: string } };
    const rows = useSessionStore.getState().sessions;
    const index = rows.findIndex((row) => row.id === data.session_id);
    if (index >= 0) {
      const copy = rows.slice();
      copy[index] = { ...rows[index], ...(data as object) };
      useSessionStore.setState({ sessions: copy });
    } else store.addSession({ id: data.session_id });
  }
}

test("merging a frame of live events", () => {
  const full = measure(2000, applySessionEvents);
  const small = measure(20, applySessionEvents);
  const scan = measure(2000, naive);
  const perEvent = (ms: number) => ((ms * 1000) / (SESSIONS_PER_FRAME * 5)).toFixed(2);
  const lines = [
    `session store, one frame = ${SESSIONS_PER_FRAME * 5} events (2,000 sessions/s), ${FRAMES} frames:`,
    `  batched, 2000 rows held   median ${median(full).toFixed(3)} ms/frame (${perEvent(median(full))} us/event), p95 ${p95(full).toFixed(3)} ms`,
    `  batched, 20 rows held     median ${median(small).toFixed(3)} ms/frame (${perEvent(median(small))} us/event), p95 ${p95(small).toFixed(3)} ms   [baseline: row count]`,
    `  per-event scan, 2000 rows median ${median(scan).toFixed(3)} ms/frame (${perEvent(median(scan))} us/event), p95 ${p95(scan).toFixed(3)} ms   [baseline: findIndex + new list per event]`,
  ];
  console.log(lines.join("\n"));
  expect(full.length).toBe(FRAMES);
});
