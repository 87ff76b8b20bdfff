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
import { rows, started, summary } from "./storeTesting";

const initial = useSessionStore.getState();
const store = () => useSessionStore.getState();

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
        query: null,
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
