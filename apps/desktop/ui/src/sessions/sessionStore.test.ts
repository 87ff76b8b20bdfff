import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import type { SessionSummary, Timing } from "../platform/bindings";

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = async () => null;

vi.mock("../platform/transport", () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    return answer(cmd, args);
  },
  Channel: class {},
  page: { token: null, label: "main", native: false },
}));

const { applySessionEvents, useSessionStore } = await import("./sessionStore");
const { isSessionSaved } = await import("./saved");
import type { SessionRow } from "../models/session";

const initial = useSessionStore.getState();
const store = () => useSessionStore.getState();

const timing: Timing = {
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

function summary(id: string, over: Partial<SessionSummary> = {}): SessionSummary {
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

const ev = (type: string, data: Record<string, unknown>) => ({ type, data });
const started = (id: string, url = `http://live.test/${id}`) =>
  ev("SessionStarted", {
    session_id: id,
    connection_id: "c1",
    protocol: "HTTP/1.1",
    timestamp: 2000,
    server_addr: "",
    method: "GET",
    url,
  });
const completed = (id: string, over: Record<string, unknown> = {}) =>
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

function rows(n: number, prefix = "r"): SessionRow[] {
  return Array.from({ length: n }, (_, i) => ({ id: `${prefix}${i}`, url: `http://x.test/${i}`, unread: false }));
}

beforeEach(() => {
  vi.useFakeTimers();
  calls.length = 0;
  answer = async () => null;
  useSessionStore.setState(initial, true);
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("addSession", () => {
  test("a new row goes on top, unread", () => {
    useSessionStore.setState({ sessions: rows(2) });
    store().addSession({ id: "new", domain: "[::1]:8080" });
    expect(store().sessions.map((r) => r.id)).toEqual(["new", "r0", "r1"]);
    expect(store().sessions[0]).toEqual({ id: "new", domain: "::1", unread: true });
  });

  test("a row new to the store counts in the total; a merge into a known one does not", () => {
    useSessionStore.setState({ sessions: rows(2000), totalSessions: 2000 });
    store().addSession({ id: "new" });
    expect(store().totalSessions).toBe(2001);
    store().addSession({ id: "new", status: 200 });
    expect(store().totalSessions).toBe(2001);
  });

  test("a named field replaces even when empty or absent; unnamed fields and the time stay", () => {
    useSessionStore.setState({
      sessions: [
        {
          id: "a",
          time: 5,
          method: "GET",
          tls: { handshake_duration_ms: 1, handshake_without_mitm_duration_ms: 0 },
          notes: "keep",
        },
      ],
    });
    store().addSession({ id: "a", tls: undefined, method: "", time: 99 });
    const row = store().sessions[0];
    expect(row.tls).toBeUndefined();
    expect("tls" in row).toBe(true);
    expect(row).toMatchObject({ method: "", time: 5, notes: "keep" });
  });

  test("a merge makes a new object for that row only", () => {
    useSessionStore.setState({ sessions: rows(3) });
    const before = store().sessions;
    store().addSession({ id: "r1", status: 404 });
    const after = store().sessions;
    expect(after).not.toBe(before);
    expect(after[0]).toBe(before[0]);
    expect(after[1]).not.toBe(before[1]);
    expect(after[1]).toMatchObject({ id: "r1", status: 404 });
    expect(after[2]).toBe(before[2]);
  });

  test("the 2001st row pushes the oldest out; an update for it re-creates it on top", () => {
    useSessionStore.setState({ sessions: rows(2000) });
    store().addSession({ id: "new" });
    expect(store().sessions).toHaveLength(2000);
    expect(store().sessions[0].id).toBe("new");
    expect(store().sessions.some((r) => r.id === "r1999")).toBe(false);
    store().addSession({ id: "r1999", status: 500 });
    expect(store().sessions[0]).toEqual({ id: "r1999", status: 500, unread: true });
    expect(store().sessions).toHaveLength(2000);
    expect(store().sessions.at(-1)?.id).toBe("r1997");
  });

  test("a row that is not selected keeps no body", () => {
    store().addSession({ id: "b", request: { method: "POST", url: "", headers: {}, bodyTruncated: false, body: "x" } });
    expect(store().sessions[0].request?.body).toBeNull();
  });

  test("the local statistics are recomputed 300 ms after the last merge", () => {
    store().addSession({ id: "a", url: "https://a.test/x", colors: "red" });
    vi.advanceTimersByTime(299);
    store().addSession({ id: "b", url: "https://b.test/y" });
    vi.advanceTimersByTime(299);
    expect(store().urlProtocolStats).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(store().urlProtocolStats).toEqual([{ value: "https", label: "https", count: 2 }]);
    expect(store().colorsStats).toEqual([{ value: "red", label: "red", count: 1 }]);
  });
});

describe("live events", () => {
  test("a burst is one update, in order, each event reading the ones before it", () => {
    const updates = vi.fn();
    const stop = useSessionStore.subscribe(updates);
    applySessionEvents([
      ev("ConnectionAccepted", {
        connection_id: "c1",
        client_addr: "127.0.0.1:5000",
        protocol: "http",
        proxy_protocol: "http",
        timestamp: 1,
      }),
      started("s1"),
      ev("ResponseReceived", {
        session_id: "s1",
        response: { status_code: 201, headers: {}, set_cookies: [], is_streaming: true },
        timestamp: 2,
      }),
      completed("s1", { status_code: 0 }),
      started("s2"),
    ]);
    stop();
    expect(updates).toHaveBeenCalledTimes(1);
    const [s2, s1] = store().sessions;
    expect(s2.id).toBe("s2");
    expect(s1).toMatchObject({
      id: "s1",
      status: 201,
      clientIp: "127.0.0.1",
      time: 2000,
      unread: true,
      response: { isStreaming: false },
    });
    expect(store().connections).toHaveLength(1);
    expect(store().sidebarEntryFlashQueue.map((f) => [f.kind, f.value])).toEqual([
      ["domain", "live.test"],
      ["device", "127.0.0.1"],
      ["domain", "live.test"],
      ["domain", "live.test"],
      ["device", "127.0.0.1"],
    ]);
  });

  test("several events on a held row in one batch leave the row that was shown untouched", () => {
    useSessionStore.setState({ sessions: [{ id: "s", time: 1, method: "GET" }, { id: "other" }] });
    const [shown, other] = store().sessions;
    applySessionEvents([
      ev("ServerConnected", { session_id: "s", server_addr: "1.1.1.1:80", timestamp: 2 }),
      ev("ResponseReceived", {
        session_id: "s",
        response: { status_code: 302, headers: {}, set_cookies: [] },
        timestamp: 3,
      }),
    ]);
    expect(shown).toEqual({ id: "s", time: 1, method: "GET" });
    expect(store().sessions[0]).toMatchObject({ id: "s", time: 1, serverAddr: "1.1.1.1:80", status: 302 });
    expect(store().sessions[1]).toBe(other);
  });

  test("stage events arriving after the completion do not turn the row back", () => {
    applySessionEvents([completed("s", { status_code: 200 })]);
    const done = store().sessions[0];
    applySessionEvents([
      ev("ResponseReceived", {
        session_id: "s",
        response: { status_code: 100, headers: {}, set_cookies: [], is_streaming: true },
        timestamp: 1,
      }),
      started("s", "http://other.test/"),
    ]);
    expect(store().sessions[0]).toBe(done);
    expect(done).toMatchObject({ status: 200, domain: "live.test", response: undefined });
  });

  test("a lagging subscription: a completion whose earlier events were dropped makes a full row", () => {
    applySessionEvents([
      completed("late", {
        status_code: 0,
        client_ip: "10.0.0.9",
        response: { status_code: 404, headers: {}, set_cookies: [], body_type: "html" },
      }),
    ]);
    expect(store().sessions[0]).toMatchObject({
      id: "late",
      method: "GET",
      domain: "live.test",
      status: 404,
      clientIp: "10.0.0.9",
      resourceType: "html",
      unread: true,
      time: 3000,
    });
  });

  test("an event for a row that fell out of memory creates it again", () => {
    useSessionStore.setState({ sessions: rows(2000) });
    applySessionEvents([
      started("n1"),
      ev("ServerConnected", { session_id: "r1999", server_addr: "1.2.3.4:80", timestamp: 1 }),
    ]);
    expect(
      store()
        .sessions.slice(0, 2)
        .map((r) => r.id),
    ).toEqual(["r1999", "n1"]);
    expect(store().sessions[0]).toMatchObject({ serverAddr: "1.2.3.4:80", unread: true });
    expect(store().sessions).toHaveLength(2000);
  });

  test("more new rows in one batch than the cap keep the newest 2000", () => {
    const burst = Array.from({ length: 2100 }, (_, i) => started(`b${i}`));
    applySessionEvents(burst);
    const held = store().sessions;
    expect(held).toHaveLength(2000);
    expect(held[0].id).toBe("b2099");
    expect(held.at(-1)?.id).toBe("b100");
    // An update for a row cut in the same batch lands on top, not in the middle.
    applySessionEvents([
      started("c0"),
      ev("ServerConnected", { session_id: "b50", server_addr: "9.9.9.9:1", timestamp: 1 }),
    ]);
    expect(store().sessions[0]).toMatchObject({ id: "b50", serverAddr: "9.9.9.9:1" });
  });

  test("a malformed message is skipped and the rest applies", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    applySessionEvents([
      null,
      {
        type: "SessionStarted",
        data: {
          session_id: "x",
          get url(): string {
            throw new Error("bad");
          },
        },
      },
      started("ok"),
    ]);
    expect(store().sessions.map((r) => r.id)).toEqual(["ok"]);
    expect(error).toHaveBeenCalledWith("Failed to apply session event:", expect.any(Error));
  });

  test("the index follows a list set from outside the store", () => {
    applySessionEvents([started("a")]);
    useSessionStore.setState({ sessions: [{ id: "z" }, { id: "a", status: 1 }] });
    applySessionEvents([ev("ServerConnected", { session_id: "a", server_addr: "h:1", timestamp: 1 })]);
    expect(store().sessions).toEqual([
      { id: "z" },
      { id: "a", status: 1, serverAddr: "h:1", downstreamProxyAddr: undefined },
    ]);
  });

  test("a started session schedules one statistics reload 300 ms after the last event", () => {
    answer = async () => [];
    applySessionEvents([started("a")]);
    vi.advanceTimersByTime(200);
    applySessionEvents([started("b")]);
    vi.advanceTimersByTime(299);
    expect(calls.filter((c) => c.cmd === "get_domain_stats")).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(calls.map((c) => c.cmd)).toEqual([
      "get_domain_stats",
      "get_process_stats",
      "get_device_stats",
      "get_matched_rule_stats",
      "get_dns_source_stats",
    ]);
  });
});

describe("connections", () => {
  test("a known id merges, a new one is appended, 500 at most", () => {
    for (let i = 0; i < 501; i++) store().addConnection({ id: `c${i}`, clientIp: "1.1.1.1" });
    store().addConnection({ id: "c500", serverAddr: "s:1" });
    expect(store().connections).toHaveLength(500);
    expect(store().connections[0].id).toBe("c1");
    expect(store().connections.at(-1)).toMatchObject({ id: "c500", clientIp: "1.1.1.1", serverAddr: "s:1" });
  });

  test("loadConnections maps the listed connections", async () => {
    answer = async () => [
      {
        id: "c1",
        client_addr: "[::1]:1234",
        protocol: "http",
        state: "Completed",
        created_at: 3,
        closed_at: 9,
        close_reason: { Error: "x" },
      },
    ];
    await store().loadConnections();
    expect(store().connections[0]).toMatchObject({
      id: "c1",
      clientIp: "::1",
      clientPort: 1234,
      state: "Completed",
      closedAt: 9,
      closeReason: "Error",
      timestamp: 3,
    });
  });

  test("a failed listing keeps the connections and is logged", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    store().addConnection({ id: "keep" });
    answer = async () => Promise.reject("database locked");
    await store().loadConnections();
    expect(store().connections.map((c) => c.id)).toEqual(["keep"]);
    expect(error).toHaveBeenCalledWith("Failed to load connections:", "database locked");
  });
});

describe("selection and bodies", () => {
  const big = (id: string, size: number): SessionRow => ({
    id,
    response: {
      statusCode: 200,
      headers: {},
      setCookies: [],
      isStreaming: false,
      responseCancelled: false,
      bodyTruncated: false,
      body: "a".repeat(size),
    },
    unread: true,
  });

  test("70,000 bytes are dropped on selection; 60,000 stay while selected and go when another row is", () => {
    useSessionStore.setState({ sessions: [big("large", 70000), big("small", 60000), { id: "other" }] });
    store().selectSession("large");
    expect(store().sessions[0].response?.body).toBeNull();
    expect(store().sessions[0].unread).toBe(false);
    store().selectSession("small");
    expect(store().sessions[1].response?.body).toHaveLength(60000);
    const untouched = store().sessions[2];
    store().selectSession("other");
    expect(store().sessions[1].response?.body).toBeNull();
    expect(store().sessions[2]).toBe(untouched);
    expect(store().selectedSessionId).toBe("other");
    store().selectSession(null);
    expect(store().selectedSessionId).toBeNull();
  });

  test("the selected row keeps a small body an event brings", () => {
    useSessionStore.setState({ sessions: [{ id: "s" }], selectedSessionId: "s" });
    store().addSession({
      id: "s",
      request: { method: "POST", url: "", headers: {}, bodyTruncated: false, body: [1, 2, 3] },
    });
    expect(store().sessions[0].request?.body).toEqual([1, 2, 3]);
  });
});

describe("deleteSession", () => {
  test("drops the row, recomputes at once and reloads the statistics later", () => {
    answer = async () => [];
    useSessionStore.setState({
      sessions: [{ id: "a", colors: "red" }, { id: "b" }],
      totalSessions: 2,
      selectedSessionId: "a",
      colorsStats: [{ value: "red", label: "red", count: 1 }],
    });
    store().deleteSession("a");
    expect(store().sessions.map((r) => r.id)).toEqual(["b"]);
    expect(store().colorsStats).toEqual([]);
    expect(store().totalSessions).toBe(1);
    expect(store().selectedSessionId).toBeNull();
    vi.advanceTimersByTime(300);
    expect(calls.some((c) => c.cmd === "get_domain_stats")).toBe(true);
    // Merging after a delete still finds the rows.
    store().addSession({ id: "b", status: 7 });
    expect(store().sessions).toEqual([{ id: "b", status: 7 }]);
  });
});

describe("loading", () => {
  test("page 1 replaces the rows with the mapped list", async () => {
    useSessionStore.setState({
      connections: [
        {
          id: "c1",
          clientIp: "9.9.9.9",
          proxy_protocol: "http",
          state: "Active",
          createdAt: 0,
          closedAt: null,
          closeReason: null,
        },
      ],
    });
    answer = async () => ({
      sessions: [summary("a", { colors: "blue" }), summary("b")],
      total: 57,
      page: 1,
      page_size: 200,
    });
    await store().loadSessions();
    expect(calls[0]).toEqual({
      cmd: "list_sessions",
      args: {
        filter: {
          domain: null,
          method: null,
          status_code: null,
          time_range: null,
          page: 1,
          page_size: 200,
          sort_by: "created_at",
          sort_order: "desc",
          is_pinned: null,
          is_important: null,
        },
      },
    });
    expect(store().sessions.map((r) => [r.id, r.domain, r.clientIp, r.unread])).toEqual([
      ["a", "list.test", "9.9.9.9", false],
      ["b", "list.test", "9.9.9.9", false],
    ]);
    expect(store().totalSessions).toBe(57);
    expect(store().colorsStats).toEqual([{ value: "blue", label: "blue", count: 1 }]);
  });

  test("the saved view asks for page 1 with is_important true and is_pinned null, and empties the list first", () => {
    useSessionStore.setState({ sessions: rows(3), totalSessions: 3, selectedSessionId: "r0" });
    answer = () => new Promise(() => {});
    store().setViewMode("saved");
    expect(store()).toMatchObject({ viewMode: "saved", sessions: [], selectedSessionId: null, totalSessions: 0 });
    expect(calls[0].args.filter).toMatchObject({ page: 1, page_size: 200, is_important: true, is_pinned: null });
    store().setViewMode("pinned");
    expect(calls[1].args.filter).toMatchObject({ is_important: null, is_pinned: true });
  });

  test("appending keeps the rows, adds only new ids and cuts at 2000", async () => {
    useSessionStore.setState({
      sessions: rows(1999).map((r, i) => (i === 0 ? { ...r, id: "a" } : r)),
      totalSessions: 1999,
    });
    answer = async () => ({
      sessions: [summary("a"), summary("n1"), summary("n2")],
      total: 3000,
      page: 2,
      page_size: 200,
    });
    await store().loadSessions(2, 200, true);
    expect(store().sessions).toHaveLength(2000);
    expect(store().sessions.at(-1)?.id).toBe("n1");
    expect(store().sessions.filter((r) => r.id === "a")).toHaveLength(1);
    expect(store().totalSessions).toBe(3000);
  });

  test("a failed load leaves the store as it was and is logged", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    useSessionStore.setState({ sessions: rows(2), totalSessions: 2 });
    const before = store().sessions;
    answer = async () => Promise.reject("disk full");
    await store().loadSessions();
    expect(store().sessions).toBe(before);
    expect(error).toHaveBeenCalledWith("Failed to load sessions:", "disk full");
  });

  test("rows the live events added while page 1 was on its way stay on top", async () => {
    let reply: (value: unknown) => void = () => {};
    answer = () => new Promise((resolve) => (reply = resolve));
    const loading = store().loadSessions();
    applySessionEvents([started("live1"), started("a")]);
    reply({ sessions: [summary("a"), summary("old")], total: 2, page: 1, page_size: 200 });
    await loading;
    expect(store().sessions.map((r) => r.id)).toEqual(["live1", "a", "old"]);
    expect(store().totalSessions).toBe(3);
  });

  test("an older reload answering after a newer one is ignored", async () => {
    const replies: Array<(value: unknown) => void> = [];
    answer = () => new Promise((resolve) => replies.push(resolve));
    const first = store().loadSessions();
    const second = store().loadSessions();
    replies[1]({ sessions: [summary("new")], total: 1, page: 1, page_size: 200 });
    await second;
    replies[0]({ sessions: [summary("stale")], total: 1, page: 1, page_size: 200 });
    await first;
    expect(store().sessions.map((r) => r.id)).toEqual(["new"]);
  });

  test("statistics: domains re-keyed, process icons looked up, a failed command leaves its list", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    useSessionStore.setState({
      sessions: [{ id: "s", processName: "curl", processIconPath: "/i/curl.png" }],
      deviceStats: [{ value: "keep", label: "keep", count: 1 }],
    });
    answer = async (cmd) => {
      if (cmd === "get_domain_stats")
        return [
          { value: "a.test:443", label: "a.test:443", count: 2 },
          { value: "a.test", label: "a.test", count: 1 },
        ];
      if (cmd === "get_process_stats") return [{ value: "curl", label: "curl", count: 3 }];
      if (cmd === "get_device_stats") return Promise.reject("no devices");
      return [];
    };
    await store().loadStats();
    expect(store().domainStats).toEqual([{ value: "a.test", label: "a.test", count: 3 }]);
    expect(store().processStats).toEqual([{ value: "curl", label: "curl", count: 3, iconPath: "/i/curl.png" }]);
    expect(store().deviceStats).toEqual([{ value: "keep", label: "keep", count: 1 }]);
    expect(error).toHaveBeenCalledWith("Failed to load stats:", "no devices");
  });

  test("initializeData loads the connections first, then page 1 and the statistics", async () => {
    const order: string[] = [];
    answer = async (cmd) => {
      order.push(cmd);
      if (cmd === "list_connections")
        return [{ id: "c1", client_addr: "5.5.5.5:1", protocol: "http", state: "Active", created_at: 1 }];
      if (cmd === "list_sessions")
        return { sessions: [summary("a", { client_ip: null })], total: 1, page: 1, page_size: 200 };
      return [];
    };
    await store().initializeData();
    expect(order[0]).toBe("list_connections");
    expect(order.slice(1).sort()).toEqual([
      "get_device_stats",
      "get_dns_source_stats",
      "get_domain_stats",
      "get_matched_rule_stats",
      "get_process_stats",
      "list_sessions",
    ]);
    expect(store().sessions[0].clientIp).toBe("5.5.5.5");
  });

  test("clearing unsaved sessions reloads everything; a failure is told to the caller and reloads nothing", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    answer = async (cmd) => (cmd === "clear_unsaved_sessions" ? Promise.reject("busy") : null);
    expect(await store().clearUnsavedSessions()).toEqual({ status: "error", error: "busy" });
    expect(calls.map((c) => c.cmd)).toEqual(["clear_unsaved_sessions"]);
    expect(error).toHaveBeenCalledWith("Failed to clear unsaved sessions:", "busy");
    calls.length = 0;
    useSessionStore.setState({ sessions: rows(3) });
    answer = async (cmd) =>
      cmd === "list_sessions"
        ? { sessions: [summary("kept", { is_important: true })], total: 1, page: 1, page_size: 200 }
        : cmd === "clear_unsaved_sessions"
          ? null
          : [];
    expect(await store().clearUnsavedSessions()).toEqual({ status: "ok", data: null });
    expect(calls[0].cmd).toBe("clear_unsaved_sessions");
    expect(calls[1].cmd).toBe("list_connections");
    expect(store().sessions.map((r) => r.id)).toEqual(["kept"]);
  });
});

describe("flashes", () => {
  test("the side-list flash queue keeps the last 200 entries, trimmed and numbered", () => {
    vi.setSystemTime(1234);
    store().enqueueSidebarEntryFlash("domain", "  ");
    store().enqueueSidebarEntryFlash("colour", "x");
    expect(store().sidebarEntryFlashQueue).toEqual([]);
    for (let i = 0; i < 205; i++) store().enqueueSidebarEntryFlash("process", ` p${i} `);
    const queue = store().sidebarEntryFlashQueue;
    expect(queue).toHaveLength(200);
    expect(queue[0]).toEqual({ seq: 6, kind: "process", value: "p5", at: 1234 });
    expect(queue.at(-1)?.seq).toBe(205);
    expect(store().sidebarEntryFlashSeq).toBe(205);
  });

  test("flashSidebarFilters numbers every distinct key", () => {
    store().flashSidebarFilters(["save", "notes", "save"]);
    expect(store().sidebarFlashTokens).toEqual({ save: 1, notes: 2 });
    store().flashSidebarFilters(["colors"]);
    expect(store()).toMatchObject({ flashSeq: 3, sidebarFlashTokens: { save: 1, notes: 2, colors: 3 } });
  });
});

test("the exit check reads the held rows", () => {
  useSessionStore.setState({
    sessions: [
      { id: "a", saved: true },
      { id: "b", notes: " " },
    ],
  });
  expect(store().sessions.some((s) => !isSessionSaved(s))).toBe(true);
});
