import { afterEach, describe, expect, test, vi } from "vitest";

vi.mock("../platform/transport", () => ({
  invoke: async () => null,
  Channel: class {},
  page: { token: null, label: "main", native: false },
}));

const { applySessionEvents, useSessionStore } = await import("./sessionStore");
const { dropSupersededStages } = await import("./eventCoalesce");

const initial = useSessionStore.getState();
afterEach(() => useSessionStore.setState(initial, true));

type Event = { type: string; data: Record<string, unknown> };
const ev = (type: string, data: Record<string, unknown>): Event => ({ type, data });

const timing = { dns_ms: 1, tcp_ms: 2, tls_ms: 0, ttfb_ms: 3, download_ms: 0, total_ms: 9 };
const accepted = (conn: string) =>
  ev("ConnectionAccepted", {
    connection_id: conn,
    client_addr: "127.0.0.1:5000",
    protocol: "http",
    timestamp: 1,
    client_process_info: { name: "curl", command: "curl", pid: 7 },
  });
const started = (id: string, conn = "c1", method = "GET") =>
  ev("SessionStarted", {
    session_id: id,
    connection_id: conn,
    protocol: "HTTP/1.1",
    method,
    url: `http://a.test/${id}`,
    timestamp: 100,
    server_addr: "",
  });
const tcp = (id: string) => ev("TcpConnected", { session_id: id, dns_ms: 4, connect_duration_ms: 5, timestamp: 101 });
const server = (id: string, addr = "10.0.0.1:80") =>
  ev("ServerConnected", { session_id: id, server_addr: addr, timestamp: 102 });
const request = (id: string) =>
  ev("RequestReceived", {
    session_id: id,
    request: { method: "GET", url: `http://a.test/${id}`, headers: { Host: "a.test", "X-Stage": "1" } },
    timestamp: 103,
  });
const response = (id: string, status = 201) =>
  ev("ResponseReceived", {
    session_id: id,
    response: {
      status_code: status,
      status_message: "Stage",
      headers: { "x-stage": "1" },
      set_cookies: [],
      body_type: "html",
      body_size: 3,
      is_streaming: true,
    },
    timestamp: 104,
  });
const transferred = (id: string) =>
  ev("DataTransferred", { session_id: id, bytes_sent: 10, bytes_received: 20, timestamp: 105 });
const completed = (id: string, over: Record<string, unknown> = {}) =>
  ev("SessionCompleted", {
    session_id: id,
    connection_id: "c1",
    protocol: "HTTP/1.1",
    method: "GET",
    url: `http://a.test/${id}`,
    status_code: 200,
    status_message: "OK",
    timing,
    timing_detail: null,
    request: { method: "GET", url: `http://a.test/${id}`, headers: { Host: "a.test" } },
    response: {
      status_code: 200,
      status_message: "OK",
      headers: { "content-type": "application/json" },
      set_cookies: [],
      body_type: "json",
      body_size: 2,
    },
    server_addr: "10.0.0.2:80",
    client_ip: "127.0.0.1",
    process_name: "curl",
    timestamp: 110,
    matched_rules: [],
    ...over,
  });

const stages = (id: string) => [started(id), tcp(id), server(id), request(id), response(id)];

function finalState(events: Event[]) {
  useSessionStore.setState(initial, true);
  applySessionEvents(events);
  const { sessions, connections } = useSessionStore.getState();
  return { sessions, connections };
}

const kept = (events: Event[]) => dropSupersededStages(events, (event) => event);
const names = (events: Event[]) =>
  events.map((event) => `${event.type}:${String(event.data.session_id ?? event.data.connection_id)}`);

describe("dropSupersededStages", () => {
  // Each list: what goes, and the rows and connections come out the same
  // with or without the dropped events.
  test.each<{ name: string; events: Event[]; dropped: string[] }>([
    {
      name: "a whole session keeps only its start and its completion",
      events: [accepted("c1"), ...stages("s1"), completed("s1")],
      dropped: ["TcpConnected:s1", "ServerConnected:s1", "RequestReceived:s1", "ResponseReceived:s1"],
    },
    {
      name: "interleaved sessions each lose their own stages",
      events: [
        accepted("c1"),
        started("a"),
        started("b"),
        tcp("a"),
        tcp("b"),
        request("b"),
        completed("b"),
        request("a"),
        response("a"),
        completed("a"),
      ],
      dropped: ["TcpConnected:a", "TcpConnected:b", "RequestReceived:b", "RequestReceived:a", "ResponseReceived:a"],
    },
    {
      name: "a completion without timing keeps the connected stage",
      events: [accepted("c1"), ...stages("s1"), completed("s1", { timing: null })],
      dropped: ["ServerConnected:s1", "RequestReceived:s1", "ResponseReceived:s1"],
    },
    {
      name: "a completion without its request, method or URL keeps the request stage",
      events: [
        accepted("c1"),
        started("r1"),
        request("r1"),
        completed("r1", { request: null }),
        started("r2"),
        request("r2"),
        completed("r2", { method: "" }),
        started("r3"),
        request("r3"),
        completed("r3", { url: null }),
      ],
      dropped: [],
    },
    {
      name: "a completion without a status of its own keeps the response stage's",
      events: [
        accepted("c1"),
        started("s1"),
        response("s1", 404),
        completed("s1", { status_code: 0, response: { status_code: 0, headers: {}, set_cookies: [] } }),
      ],
      dropped: [],
    },
    {
      name: "a completion without a response keeps the response stage",
      events: [accepted("c1"), started("s1"), response("s1"), completed("s1", { response: null })],
      dropped: [],
    },
    {
      name: "a completion with a blank server address keeps the server stage",
      events: [accepted("c1"), started("s1"), server("s1"), completed("s1", { server_addr: " " })],
      dropped: [],
    },
    {
      name: "another session starting in between keeps the server stage (the start copies the connection)",
      events: [
        accepted("c1"),
        started("s1"),
        server("s1", "10.9.9.9:80"),
        started("s2"),
        completed("s1"),
        completed("s2"),
      ],
      dropped: [],
    },
    {
      name: "stages of a session started in an earlier list stay",
      events: [accepted("c1"), tcp("old"), request("old"), completed("old")],
      dropped: [],
    },
    {
      name: "stages after the completion stay (the store ignores them itself)",
      events: [accepted("c1"), started("s1"), completed("s1"), response("s1"), tcp("s1")],
      dropped: [],
    },
    {
      name: "a tunnel's transfer and a TLS record stay",
      events: [
        accepted("c1"),
        started("t1", "c1", "CONNECT"),
        tcp("t1"),
        transferred("t1"),
        ev("TlsHandshakeComplete", { session_connect_id: "t1", tls: { sni: "a.test" }, timestamp: 106 }),
        completed("t1", { method: "CONNECT" }),
      ],
      dropped: ["TcpConnected:t1"],
    },
  ])("$name", ({ events, dropped }) => {
    const out = kept(events);
    const gone = names(events).filter((_name, index) => !out.includes(events[index]));
    expect(gone).toEqual(dropped);
    expect(finalState(out)).toEqual(finalState(events));
  });

  test("a burst of overlapping sessions ends in the same rows and connections with a third fewer events", () => {
    const events: Event[] = [accepted("c1"), accepted("c2")];
    for (let i = 0; i < 300; i++) {
      const id = `s${i}`;
      events.push(
        started(id, i % 2 ? "c1" : "c2"),
        tcp(id),
        server(id),
        request(id),
        response(id),
        completed(id, { connection_id: i % 2 ? "c1" : "c2" }),
      );
    }
    // Sessions overlap: each response comes after the next session's start
    // (which keeps the server stage) and after its own completion.
    for (let i = 2; i + 7 < events.length; i += 6) [events[i + 4], events[i + 6]] = [events[i + 6], events[i + 4]];
    const out = kept(events);
    expect(out.length).toBeLessThanOrEqual(events.length - 2 * 299);
    expect(finalState(out)).toEqual(finalState(events));
  });

  test("items that are not events are kept in place", () => {
    const items = [null, "text", { type: "SessionStarted" }, started("s1"), tcp("s1"), completed("s1")] as unknown[];
    expect(dropSupersededStages(items, (item) => item)).toEqual([
      null,
      "text",
      { type: "SessionStarted" },
      started("s1"),
      completed("s1"),
    ]);
  });
});
