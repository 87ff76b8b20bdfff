import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = async () => null;

vi.mock("../platform/transport", () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    return answer(cmd, args);
  },
  Channel: class {},
  TransportError: class extends Error {},
  page: { token: null, label: "main", native: false },
}));

const { useSessionStore } = await import("./sessionStore");
const { isSessionSaved } = await import("./saved");
import { rows } from "./storeTesting";
import type { SessionRow } from "../models/session";

const { cancelAllRefreshes } = await import("./refreshTimer");
const initial = useSessionStore.getState();
const store = () => useSessionStore.getState();

beforeEach(() => {
  cancelAllRefreshes();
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

  test("the local statistics are recomputed 300 ms after a merge, and every 300 ms while merges keep coming", () => {
    store().addSession({ id: "a", url: "https://a.test/x", colors: "red" });
    vi.advanceTimersByTime(200);
    store().addSession({ id: "b", url: "https://b.test/y" });
    vi.advanceTimersByTime(99);
    expect(store().urlProtocolStats).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(store().urlProtocolStats).toEqual([{ value: "https", label: "https", count: 2 }]);
    expect(store().colorsStats).toEqual([{ value: "red", label: "red", count: 1 }]);
    // A merge every 100 ms: the counts follow every 300 ms, never frozen.
    for (let i = 0; i < 3; i += 1) {
      store().addSession({ id: `c${i}`, url: "http://c.test/" });
      vi.advanceTimersByTime(100);
    }
    expect(store().urlProtocolStats).toEqual([
      { value: "http", label: "http", count: 3 },
      { value: "https", label: "https", count: 2 },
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
