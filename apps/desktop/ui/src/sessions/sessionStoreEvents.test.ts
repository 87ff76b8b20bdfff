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

const { applySessionEvents, useSessionStore } = await import("./sessionStore");
import { completed, ev, rows, started, summary } from "./storeTesting";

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

  test("a notice of missed events reads the rows again from the database, now and once more later", async () => {
    useSessionStore.setState({ sessions: [{ id: "shown", time: 1 }] });
    answer = async (cmd) =>
      cmd === "list_sessions"
        ? { sessions: [summary("live"), summary("missed"), summary("shown")], total: 3, page: 1, page_size: 200 }
        : null;
    applySessionEvents([ev("EventsMissed", { count: 120 }), started("live")]);
    expect(store().sessions.map((r) => r.id)).toEqual(["live", "shown"]);
    const lists = () => calls.filter((c) => c.cmd === "list_sessions").length;
    expect(lists()).toBe(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(lists()).toBe(1);
    expect(store().sessions.map((r) => r.id)).toEqual(["live", "missed", "shown"]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(lists()).toBe(2);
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

  test("started sessions reload the statistics 300 ms after the first of them, not after the last", async () => {
    answer = async () => [];
    applySessionEvents([started("a")]);
    vi.advanceTimersByTime(200);
    applySessionEvents([started("b")]);
    vi.advanceTimersByTime(99);
    expect(calls.filter((c) => c.cmd === "get_domain_stats")).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(calls.map((c) => c.cmd)).toEqual([
      "get_domain_stats",
      "get_process_stats",
      "get_device_stats",
      "get_matched_rule_stats",
      "get_dns_source_stats",
    ]);
    // Sessions keep coming: the next reload comes a second after the first began.
    await vi.advanceTimersByTimeAsync(0);
    applySessionEvents([started("c")]);
    vi.advanceTimersByTime(300);
    applySessionEvents([started("d")]);
    vi.advanceTimersByTime(699);
    expect(calls.filter((c) => c.cmd === "get_domain_stats")).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(calls.filter((c) => c.cmd === "get_domain_stats")).toHaveLength(2);
  });
});
