import { describe, expect, test } from "vitest";

import type { Connection, SessionSummary, Timing } from "../platform/bindings";
import {
  connectionToRow,
  inlineBodySize,
  normalizeCloseReason,
  normalizeDnsSource,
  parseInteger,
  pruneRowBodies,
  summaryToRow,
} from "./rowMapping";
import type { ConnectionRow, SessionRow } from "../models/session";

const timing: Timing = {
  timestamp_accepted_ms: 0,
  timestamp_mitm_cert_ready_ms: 0,
  timestamp_upstream_connect_start_ms: 0,
  timestamp_upstream_connected_ms: 0,
  timestamp_tls_handshake_start_ms: 0,
  timestamp_tls_handshake_end_ms: 0,
  dns_ms: 4,
  tcp_ms: 0,
  tls_ms: 0,
  ttfb_ms: 12,
  download_ms: 0,
  total_ms: 999,
};

function summary(over: Partial<SessionSummary> = {}): SessionSummary {
  return {
    id: "s1",
    connection_id: "c1",
    protocol: "HTTP/1.1",
    method: "GET",
    url: "http://example.test:8080/a/b?x=1",
    domain: "example.test:8080",
    status_code: 200,
    state: "Completed",
    proxy_protocol: "http",
    error: false,
    error_msg: "",
    created_at: 1700000000000,
    timing,
    is_bypass: false,
    matched_rules: [],
    request: {
      method: "GET",
      url: "http://example.test:8080/a/b?x=1",
      headers: { a: "1" },
      http_version: "HTTP/1.1",
      body_storage: "/cache/req",
      body_size: 3,
    },
    response: {
      status_code: 200,
      status_message: "OK",
      headers: { "content-type": "application/json" },
      set_cookies: ["a=b"],
      http_version: "HTTP/1.1",
      body_type: "json",
      body_size: 10,
      ssl: {
        encrypted: true,
        reason: "domain_not_enabled",
        domain: "example.test",
        client_ip: "127.0.0.1",
        client_scope: "local",
      },
    },
    is_pinned: true,
    is_important: false,
    note: "n",
    colors: "red",
    ...over,
  };
}

const connection: ConnectionRow = connectionToRow({
  id: "c1",
  client_addr: "[::1]:5000",
  protocol: "http",
  state: "Active",
  created_at: 5,
  client_process_info: {
    command: "curl-cmd",
    pid: 42,
    user: "",
    fd: "",
    type: "",
    device: "",
    size_off: "",
    node: "",
    name: "curl",
    icon_path: "/icons/curl.png",
  },
} as Connection);

describe("summaryToRow", () => {
  test("maps the listed fields and keeps the summary's own", () => {
    const row = summaryToRow(summary(), new Map());
    expect(row).toMatchObject({
      id: "s1",
      connectionId: "c1",
      connection: null,
      domain: "example.test",
      path: "/a/b?x=1",
      // The URL's scheme, as a live row has it; the backend's name stays beside it.
      protocol: "http",
      protocolMsg: "HTTP/1.1",
      method: "GET",
      status: 200,
      statusMessage: "OK",
      durationMs: 999,
      ttfb: 12,
      time: 1700000000000,
      pinned: true,
      saved: false,
      notes: "n",
      note: "n",
      colors: "red",
      unread: false,
      isError: false,
      matched_rules: [],
      // The backend's names stay.
      is_pinned: true,
      created_at: 1700000000000,
    });
    expect(row.errmsg).toBeUndefined();
    expect(row.request).toMatchObject({
      method: "GET",
      headers: { a: "1" },
      bodyPath: "/cache/req",
      bodySize: 3,
      bodyTruncated: false,
      http_version: "HTTP/1.1",
    });
    expect(row.response).toMatchObject({
      statusCode: 200,
      message: "OK",
      setCookies: ["a=b"],
      set_cookies: ["a=b"],
      isStreaming: false,
      responseCancelled: false,
      bodyType: "json",
      ssl: {
        encrypted: true,
        reason: "domain_not_enabled",
        domain: "example.test",
        clientIp: "127.0.0.1",
        clientScope: "local",
      },
    });
  });

  test("client and process fall back to the connection's", () => {
    const row = summaryToRow(
      summary({ client_ip: "", process_name: null, process_id: null }),
      new Map([["c1", connection]]),
    );
    expect(row).toMatchObject({
      connection,
      clientIp: "::1",
      clientPort: 5000,
      processName: "curl",
      processId: 42,
      processIconPath: "/icons/curl.png",
    });
  });

  test("client port and process id arrive as texts", () => {
    const row = summaryToRow(
      summary({ client_ip: "10.0.0.2", client_port: "61000", process_id: "77", process_name: "wget" }),
      new Map([["c1", connection]]),
    );
    expect(row).toMatchObject({ clientIp: "10.0.0.2", clientPort: 61000, processId: 77, processName: "wget" });
  });

  test.each([
    ["system_resolver", "system_resolver"],
    ["GlobalConfig", "global_config"],
    ["Rule", "rule"],
    ["dns-over-pigeon", null],
    [null, null],
  ])("DNS source %j", (source, expected) => {
    const row = summaryToRow(summary({ dns_source: source, server_ip: "10.1.1.1" }), new Map());
    expect(row.dns).toEqual(
      expected ? { domain: "example.test", ip: "10.1.1.1", duration_ms: 4, source: expected } : null,
    );
  });

  test("a URL that does not start with http gives no path; the domain comes from the backend", () => {
    const row = summaryToRow(
      summary({ url: "example.test:443", domain: "example.test:443", method: "CONNECT" }),
      new Map(),
    );
    expect(row.path).toBe("");
    expect(row.domain).toBe("example.test");
  });

  test("without a backend domain the URL host is used", () => {
    expect(summaryToRow(summary({ domain: "", url: "http://[::1]:9/x" }), new Map()).domain).toBe("::1");
  });

  test("an error text is kept, a sent unread flag too", () => {
    const row = summaryToRow({ ...summary({ error: true, error_msg: "reset" }), unread: true }, new Map());
    expect(row).toMatchObject({ isError: true, errmsg: "reset", unread: true });
  });
});

describe("connections", () => {
  test("a listed connection", () => {
    expect(connection).toMatchObject({
      id: "c1",
      clientIp: "::1",
      clientPort: 5000,
      proxy_protocol: "http",
      state: "Active",
      createdAt: 5,
      closedAt: null,
      closeReason: null,
      processIconPath: "/icons/curl.png",
      connection_id: "c1",
      client_addr: "[::1]:5000",
      timestamp: 5,
    });
  });

  test.each([
    ["Normal", "Normal"],
    [{ Error: "boom" }, "Error"],
    [{ Other: 1 }, "Unknown"],
    [null, null],
    [undefined, null],
  ])("close reason %j -> %j", (reason, expected) => {
    expect(normalizeCloseReason(reason)).toBe(expected);
  });
});

test.each([
  ["5000", 5000],
  [5000, 5000],
  [" 12 ", 12],
  ["12abc", null],
  ["", null],
  [null, null],
  [Number.NaN, null],
])("parseInteger %j", (value, expected) => {
  expect(parseInteger(value)).toBe(expected);
});

test.each([
  ["rule", "rule"],
  ["SystemResolver", "system_resolver"],
  ["toString", null],
])("normalizeDnsSource %j", (value, expected) => {
  expect(normalizeDnsSource(value)).toBe(expected);
});

describe("inline bodies", () => {
  const withBody = (size: number, declared?: number): SessionRow => ({
    id: "s",
    response: {
      statusCode: 200,
      headers: {},
      setCookies: [],
      isStreaming: false,
      responseCancelled: false,
      bodyTruncated: false,
      body: new Array(size).fill(65),
      bodySize: declared,
    },
  });

  test.each([
    ["70,000 bytes on the selected row go", 70000, true, false],
    ["60,000 bytes on the selected row stay", 60000, true, true],
    ["65,536 bytes stay", 65536, true, true],
    ["60,000 bytes on another row go", 60000, false, false],
    ["an empty body stays", 0, true, true],
  ])("%s", (_name, size, selected, kept) => {
    const row = withBody(size);
    const pruned = pruneRowBodies(row, selected);
    expect(pruned.response?.body === null).toBe(!kept);
    expect(pruned === row).toBe(kept);
  });

  test("the declared size decides over the held bytes", () => {
    expect(pruneRowBodies(withBody(10, 70000), true).response?.body).toBeNull();
  });

  test("a text counts its UTF-8 bytes", () => {
    expect(inlineBodySize("é€😀", null)).toBe(2 + 3 + 4);
    expect(inlineBodySize(new Uint8Array(7), undefined)).toBe(7);
    // 30,000 three-byte characters are 90,000 bytes.
    const row: SessionRow = {
      id: "t",
      request: { method: "POST", url: "", headers: {}, bodyTruncated: false, body: "€".repeat(30000) },
    };
    expect(pruneRowBodies(row, true).request?.body).toBeNull();
  });

  test("a raw body is pruned with the body", () => {
    const row: SessionRow = {
      id: "r",
      request: { method: "POST", url: "", headers: {}, bodyTruncated: false, body: "a", rawBody: [1, 2] },
    };
    const pruned = pruneRowBodies(row, false);
    expect(pruned.request).toMatchObject({ body: null, rawBody: null });
  });
});
