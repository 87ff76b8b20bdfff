import { describe, expect, test } from "vitest";

import { mapSessionEvent, ZERO_TIMING } from "./eventMapping";
import { conn, ev, lookup, process } from "./eventTesting";
import type { SessionRow } from "../models/session";

describe("ConnectionAccepted and SessionStarted", () => {
  test("a connection row from the accepted connection", () => {
    const effect = mapSessionEvent(
      ev("ConnectionAccepted", {
        connection_id: "c9",
        client_addr: "[::1]:6000",
        protocol: "http",
        proxy_protocol: "http",
        timestamp: 7,
        client_process_info: process,
      }),
      lookup(),
    );
    expect(effect?.connection).toMatchObject({
      id: "c9",
      clientIp: "::1",
      clientPort: 6000,
      proxy_protocol: "http",
      state: "Active",
      serverAddr: null,
      createdAt: 7,
      closedAt: null,
      closeReason: null,
      processIconPath: "/i/curl.png",
    });
  });

  test("a started session takes its connection's client and queues flashes", () => {
    const effect = mapSessionEvent(
      ev("SessionStarted", {
        session_id: "s1",
        connection_id: "c1",
        protocol: "HTTP/1.1",
        timestamp: 100,
        server_addr: "",
        method: "GET",
        url: "https://user:pw@api.test:8443/v1?x=1",
        stream_id: 3,
      }),
      lookup(),
    );
    expect(effect?.session).toMatchObject({
      id: "s1",
      connectionId: "c1",
      protocol: "https",
      protocolMsg: "HTTP/1.1",
      method: "GET",
      domain: "api.test",
      path: "/v1?x=1",
      time: 100,
      connection: conn,
      clientIp: "127.0.0.1",
      processName: "/usr/bin/curl",
      processId: 42,
      streamId: 3,
      serverAddr: "",
      request: { method: "GET", url: "https://user:pw@api.test:8443/v1?x=1", headers: {} },
    });
    expect(effect?.flashes).toEqual([
      ["domain", "api.test"],
      ["process", "curl"],
      ["device", "127.0.0.1"],
    ]);
    expect(effect?.refreshStats).toBe(true);
  });

  test("a CONNECT start takes its domain from the server address and has no request detail without a URL", () => {
    const effect = mapSessionEvent(
      ev("SessionStarted", {
        session_id: "s2",
        connection_id: "gone",
        protocol: "CONNECT",
        timestamp: 1,
        server_addr: "secure.test:443",
        method: "CONNECT",
      }),
      lookup(),
    );
    expect(effect?.session).toMatchObject({
      protocol: "CONNECT",
      domain: "secure.test",
      path: "",
      clientIp: "",
      processName: "",
      connection: null,
    });
    expect(effect?.session && "request" in effect.session).toBe(false);
    expect(effect?.flashes).toEqual([]);
  });
});

describe("TcpConnected", () => {
  test("a CONNECT row without a total gets dns + connect as its duration", () => {
    const row: SessionRow = { id: "s", method: "CONNECT", time: 50 };
    const effect = mapSessionEvent(
      ev("TcpConnected", { session_id: "s", dns_ms: 5, connect_duration_ms: 20, timestamp: 1 }),
      lookup([row]),
    );
    expect(effect?.session?.durationMs).toBe(25);
    expect(effect?.session?.timing).toEqual({ ...ZERO_TIMING, dns_ms: 5, tcp_ms: 20, total_ms: 25 });
    expect(effect?.session?.timingDetail).toMatchObject({ dns_ms: 5, tcp_ms: 20, started_at_ms: 50 });
  });

  test("a GET row's duration is untouched", () => {
    const row: SessionRow = { id: "s", method: "GET", durationMs: 7, timing: { ...ZERO_TIMING, total_ms: 7 } };
    const effect = mapSessionEvent(
      ev("TcpConnected", { session_id: "s", dns_ms: 5, connect_duration_ms: 20, timestamp: 1 }),
      lookup([row]),
    );
    expect(effect?.session && "durationMs" in effect.session).toBe(false);
    expect(effect?.session?.timing).toMatchObject({ total_ms: 7, dns_ms: 5, tcp_ms: 20 });
  });
});

describe("RequestReceived, ResponseReceived, DataTransferred, ServerConnected", () => {
  test("a request", () => {
    const effect = mapSessionEvent(
      ev("RequestReceived", {
        session_id: "s",
        request: { method: "POST", url: "http://[::1]:81/p?q", headers: { h: "" }, body_size: 2 },
        timestamp: 1,
      }),
      lookup(),
    );
    expect(effect?.session).toMatchObject({
      method: "POST",
      protocol: "http",
      path: "/p?q",
      domain: "::1",
      request: { method: "POST", headers: { h: "" }, bodySize: 2 },
    });
  });

  test("a response on a CONNECT row takes the timing's total as duration", () => {
    const row: SessionRow = {
      id: "s",
      method: "CONNECT",
      durationMs: 3,
      timing: { ...ZERO_TIMING, total_ms: 0 },
      timingDetail: { total_ms: 40 },
    };
    const effect = mapSessionEvent(
      ev("ResponseReceived", {
        session_id: "s",
        response: {
          status_code: 200,
          headers: {},
          set_cookies: [],
          body_type: "text",
          is_streaming: true,
          response_cancelled: null,
        },
        timestamp: 1,
      }),
      lookup([row]),
    );
    expect(effect?.session).toMatchObject({
      status: 200,
      resourceType: "text",
      durationMs: 40,
      response: { isStreaming: true, responseCancelled: false },
    });
  });

  test("bytes of a CONNECT tunnel become its response size; other rows ignore them", () => {
    const tunnel: SessionRow = { id: "t", method: "CONNECT", status: 200 };
    const get: SessionRow = { id: "g", method: "GET" };
    const data = { bytes_sent: 100, bytes_received: 1400, timestamp: 1 };
    expect(
      mapSessionEvent(ev("DataTransferred", { session_id: "t", ...data }), lookup([tunnel, get]))?.session?.response,
    ).toMatchObject({ statusCode: 200, headers: {}, bodySize: 1500 });
    expect(mapSessionEvent(ev("DataTransferred", { session_id: "g", ...data }), lookup([tunnel, get]))).toEqual({});
    expect(mapSessionEvent(ev("DataTransferred", { session_id: "unknown", ...data }), lookup([tunnel, get]))).toEqual(
      {},
    );
  });

  test("a server connection names both addresses and updates the connection", () => {
    const row: SessionRow = { id: "s", connectionId: "c1" };
    const effect = mapSessionEvent(
      ev("ServerConnected", {
        session_id: "s",
        server_addr: " 10.0.0.1:443 ",
        downstream_proxy_addr: "",
        timestamp: 1,
      }),
      lookup([row]),
    );
    expect(effect?.session).toEqual({ id: "s", serverAddr: " 10.0.0.1:443 ", downstreamProxyAddr: undefined });
    expect(effect?.connectionUpdate).toEqual({ id: "c1", serverAddr: "10.0.0.1:443" });
    expect(
      mapSessionEvent(ev("ServerConnected", { session_id: "x", server_addr: "a:1", timestamp: 1 }), lookup([]))
        ?.connectionUpdate,
    ).toBeUndefined();
  });
});

describe("SessionCompleted", () => {
  const completed = (over: Record<string, unknown> = {}) =>
    ev("SessionCompleted", {
      session_id: "s",
      connection_id: "c1",
      protocol: "HTTP/1.1",
      method: "GET",
      url: "http://example.test/x",
      status_code: 0,
      timing: { ...ZERO_TIMING, total_ms: 1230, ttfb_ms: 30 },
      error: false,
      timestamp: 999,
      matched_rules: [],
      ...over,
    });

  test("a status of 0 keeps the status the response set; the time stays", () => {
    const row: SessionRow = {
      id: "s",
      status: 204,
      time: 5,
      response: {
        statusCode: 204,
        headers: {},
        setCookies: [],
        isStreaming: true,
        responseCancelled: false,
        bodyTruncated: false,
        bodyType: "empty",
      },
    };
    const effect = mapSessionEvent(completed(), lookup([row]));
    expect(effect?.session).toMatchObject({
      status: 204,
      time: 5,
      durationMs: 1230,
      ttfb: 30,
      domain: "example.test",
      path: "/x",
      protocol: "http",
      resourceType: "empty",
      response: { isStreaming: false },
    });
    expect(effect?.settles).toBe(true);
  });

  test("a new row from a completion alone (its earlier events were dropped)", () => {
    const effect = mapSessionEvent(
      completed({
        status_code: 500,
        client_ip: "",
        process_name: "wget",
        process_id: "9",
        client_port: "61000",
        response: { status_code: 500, headers: {}, set_cookies: [], body_type: "html", is_streaming: true },
        error: true,
        error_msg: "",
      }),
      lookup([]),
    );
    expect(effect?.session).toMatchObject({
      status: 500,
      time: 999,
      clientIp: "127.0.0.1",
      processName: "wget",
      processId: 9,
      clientPort: 61000,
      resourceType: "html",
      isError: true,
      response: { isStreaming: false },
    });
    expect(effect?.session?.errmsg).toBeUndefined();
    expect(effect?.flashes).toEqual([
      ["domain", "example.test"],
      ["process", "wget"],
    ]);
  });

  test("method and URL fall back to the request's, then the row's", () => {
    expect(
      mapSessionEvent(
        completed({ method: "", url: "", request: { method: "PUT", url: "http://r.test/", headers: {} } }),
        lookup([]),
      )?.session,
    ).toMatchObject({ method: "PUT", url: "http://r.test/", domain: "r.test" });
    expect(
      mapSessionEvent(
        completed({ method: "", url: "" }),
        lookup([{ id: "s", method: "DELETE", url: "http://row.test/" }]),
      )?.session,
    ).toMatchObject({ method: "DELETE", domain: "row.test" });
  });

  test("the connection's server address is updated", () => {
    expect(mapSessionEvent(completed({ server_addr: "1.2.3.4:80" }), lookup([]))?.connectionUpdate).toEqual({
      id: "c1",
      serverAddr: "1.2.3.4:80",
    });
  });
});

describe("stale, unknown and malformed messages", () => {
  test.each(["SessionStarted", "TcpConnected", "RequestReceived", "ResponseReceived", "ServerConnected"])(
    "%s after completion is stale",
    (type) => {
      expect(
        mapSessionEvent(
          ev(type, { session_id: "s", connection_id: "c1", timestamp: 1 }),
          lookup([]),
          (id) => id === "s",
        ),
      ).toBeNull();
    },
  );

  test("a late TLS record or byte count still applies to a completed row", () => {
    expect(
      mapSessionEvent(
        ev("TlsHandshakeComplete", {
          connection_id: "c",
          session_connect_id: "s",
          tls: { sni: "a", handshake_duration_ms: 1, handshake_without_mitm_duration_ms: 0 },
          timestamp: 1,
        }),
        lookup(),
        () => true,
      )?.session,
    ).toEqual({
      id: "s",
      tls: { sni: "a", handshake_duration_ms: 1, handshake_without_mitm_duration_ms: 0 },
    });
  });

  test("a tunnel counts the sessions inside it and ends with its connection", () => {
    const tunnel: SessionRow = { id: "t", method: "CONNECT", protocol: "CONNECT", connectionId: "c1", time: 1000 };
    const started = mapSessionEvent(
      ev("SessionStarted", {
        session_id: "t",
        connection_id: "c1",
        protocol: "CONNECT",
        method: "CONNECT",
        url: "https://a.test:443",
        timestamp: 1000,
      }),
      lookup(),
    );
    expect(started?.connectionUpdate).toEqual({ id: "c1", tunnelSessionId: "t" });
    const inner = mapSessionEvent(
      ev("SessionStarted", {
        session_id: "s2",
        connection_id: "c1",
        protocol: "HTTP/2",
        method: "GET",
        url: "https://a.test/x",
        parent_session_id: "t",
        timestamp: 1100,
      }),
      lookup([{ ...tunnel, tunnelSessions: 1 }]),
    );
    expect(inner?.related).toEqual([{ id: "t", tunnelSessions: 2 }]);
    // Its completion does not count it again; a completion whose start a batch left out does.
    const completion = (id: string) =>
      ev("SessionCompleted", {
        session_id: id,
        connection_id: "c1",
        protocol: "HTTP/2",
        method: "GET",
        url: "https://a.test/x",
        status_code: 200,
        timing: ZERO_TIMING,
        error: false,
        timestamp: 1200,
        matched_rules: [],
        parent_session_id: "t",
      });
    const counted: SessionRow = { id: "s2", parentSessionId: "t", tunnelCounted: true };
    expect(mapSessionEvent(completion("s2"), lookup([tunnel, counted]))?.related).toBeUndefined();
    expect(mapSessionEvent(completion("s3"), lookup([tunnel]))?.related).toEqual([{ id: "t", tunnelSessions: 1 }]);
    const closed = mapSessionEvent(
      ev("ConnectionClosed", { connection_id: "c1", reason: "Normal", reason_message: "", timestamp: 4000 }),
      lookup([tunnel], [{ ...conn, id: "c1", tunnelSessionId: "t" }]),
    );
    expect(closed?.connectionUpdate).toMatchObject({ id: "c1", state: "Completed", closedAt: 4000 });
    expect(closed?.related).toEqual([{ id: "t", state: "completed", completed_at: 4000, durationMs: 3000 }]);
    expect(closed?.settlesRelated).toBe(true);
  });

  test.each([
    ["ignored variant", ev("DnsResolved", { session_id: "s", result: {}, timestamp: 1 })],
    ["unknown type", ev("SomethingNew", { session_id: "s" })],
    ["no data", { type: "SessionStarted" }],
    ["no id", ev("RequestReceived", { request: {} })],
    ["not an object", "SessionStarted"],
    ["null", null],
  ])("%s changes nothing", (_name, message) => {
    expect(mapSessionEvent(message, lookup())).toBeNull();
  });

  test("a request without its record still names a row", () => {
    expect(mapSessionEvent(ev("RequestReceived", { session_id: "s", timestamp: 1 }), lookup())?.session).toMatchObject({
      id: "s",
      method: "",
      url: "",
      domain: "",
      request: null,
    });
  });
});
