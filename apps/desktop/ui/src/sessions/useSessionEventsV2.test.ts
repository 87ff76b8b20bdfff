import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";

const mock = vi.hoisted(() => ({
  page: { token: "t" as string | null, label: "main", native: false },
  calls: [] as { cmd: string; args: Record<string, unknown> }[],
  answer: (async () => null) as (cmd: string) => Promise<unknown>,
}));

vi.mock("../platform/transport", () => {
  class Channel {
    onmessage: (message: unknown) => void;
    closed = false;
    constructor(onmessage?: (message: unknown) => void) {
      this.onmessage = onmessage ?? (() => {});
    }
    close() {
      this.closed = true;
    }
  }
  return {
    page: mock.page,
    Channel,
    TransportError: class extends Error {},
    invoke: (cmd: string, args: Record<string, unknown>) => {
      mock.calls.push({ cmd, args });
      return mock.answer(cmd);
    },
  };
});

const { useSessionEventsV2 } = await import("./useSessionEventsV2");
const { useSessionStore } = await import("./sessionStore");
const initial = useSessionStore.getState();

type TestChannel = { onmessage: (message: unknown) => void; closed: boolean };
const channel = () => mock.calls.find((c) => c.cmd === "subscribe_session_events")?.args.onEvent as TestChannel;
const started = (id: string) => ({
  type: "SessionStarted",
  data: {
    session_id: id,
    connection_id: "c",
    protocol: "HTTP/1.1",
    timestamp: 1,
    server_addr: "",
    method: "GET",
    url: `http://h.test/${id}`,
  },
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "Date"] });
  mock.calls.length = 0;
  mock.page.token = "t";
  mock.answer = async (cmd) =>
    cmd === "list_sessions"
      ? { sessions: [], total: 0, page: 1, page_size: 200 }
      : cmd === "subscribe_session_events"
        ? null
        : [];
  useSessionStore.setState(initial, true);
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

test("inside the shell it loads the data, subscribes, and merges a burst right after the next frame", async () => {
  const { unmount } = renderHook(() => useSessionEventsV2());
  await vi.waitFor(() => expect(mock.calls.map((c) => c.cmd)).toContain("list_sessions"));
  // Subscribed first, then the connections, then the first page.
  expect(mock.calls.slice(0, 2).map((c) => c.cmd)).toEqual(["subscribe_session_events", "list_connections"]);
  const updates = vi.fn();
  const stop = useSessionStore.subscribe(updates);
  channel().onmessage(started("a"));
  // Events queued together come as one push.
  channel().onmessage([started("b"), started("c")]);
  expect(useSessionStore.getState().sessions).toEqual([]);
  vi.advanceTimersToNextFrame();
  // In a task of its own after the frame.
  await vi.waitFor(() => expect(useSessionStore.getState().sessions.map((r) => r.id)).toEqual(["c", "b", "a"]));
  stop();
  expect(updates).toHaveBeenCalledTimes(1);

  unmount();
  channel().onmessage(started("late"));
  vi.advanceTimersByTime(1000);
  expect(useSessionStore.getState().sessions.map((r) => r.id)).toEqual(["c", "b", "a"]);
  expect(channel().closed).toBe(true);
});

test("a hidden page (no frames) still takes the events in", async () => {
  vi.useRealTimers();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  const frame = vi.fn(() => 1);
  vi.stubGlobal("requestAnimationFrame", frame);
  vi.stubGlobal("cancelAnimationFrame", vi.fn());
  renderHook(() => useSessionEventsV2());
  await vi.waitFor(() => expect(channel()).toBeDefined());
  channel().onmessage(started("bg"));
  vi.advanceTimersByTime(99);
  expect(useSessionStore.getState().sessions).toEqual([]);
  vi.advanceTimersByTime(1);
  expect(frame).toHaveBeenCalled();
  expect(useSessionStore.getState().sessions.map((r) => r.id)).toEqual(["bg"]);
});

test("a failed subscription is logged, and the data is loaded all the same", async () => {
  const error = vi.spyOn(console, "error").mockImplementation(() => {});
  mock.answer = async (cmd) => (cmd === "subscribe_session_events" ? Promise.reject("no channel") : []);
  renderHook(() => useSessionEventsV2());
  await vi.waitFor(() => expect(error).toHaveBeenCalledWith("订阅会话事件失败:", "no channel"));
  await vi.waitFor(() => expect(mock.calls.map((c) => c.cmd)).toContain("list_sessions"));
});

test("the first page is read only once the subscription is answered: a session ending meanwhile is not lost", async () => {
  let answer = () => {};
  mock.answer = (cmd) =>
    cmd === "subscribe_session_events"
      ? new Promise((resolve) => (answer = () => resolve(null)))
      : Promise.resolve(cmd === "list_sessions" ? { sessions: [], total: 0, page: 1, page_size: 200 } : []);
  renderHook(() => useSessionEventsV2());
  await vi.waitFor(() => expect(channel()).toBeDefined());
  await Promise.resolve();
  expect(mock.calls.map((c) => c.cmd)).toEqual(["subscribe_session_events"]);
  answer();
  await vi.waitFor(() => expect(mock.calls.map((c) => c.cmd)).toContain("list_sessions"));
});

// A stand-in for the events' worker: what the page posts to it, and a way to
// answer as the worker would.
class FakeWorker {
  static last: FakeWorker | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  posted: unknown[] = [];
  terminated = false;
  constructor() {
    FakeWorker.last = this;
  }
  postMessage(message: unknown) {
    this.posted.push(message);
  }
  terminate() {
    this.terminated = true;
  }
  say(data: unknown) {
    this.onmessage?.({ data });
  }
}

test.each([
  ["answered", { kind: "subscribed" }],
  ["failed", { kind: "error", error: "no channel" }],
  ["refused", { kind: "refused", reason: "Unauthorized" }],
])("with the worker, the first page waits for its subscription (%s)", async (_name, message) => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.stubGlobal("Worker", FakeWorker);
  const { unmount } = renderHook(() => useSessionEventsV2());
  const worker = FakeWorker.last!;
  expect(worker.posted).toEqual([{ kind: "start", url: expect.stringMatching(/\/ipc$/), token: "t", label: "main" }]);
  await Promise.resolve();
  expect(mock.calls).toEqual([]);
  worker.say(message);
  await vi.waitFor(() => expect(mock.calls.map((c) => c.cmd)).toContain("list_sessions"));
  expect(mock.calls[0].cmd).toBe("list_connections");
  // A later subscription (after a lost socket) reads nothing again.
  worker.say({ kind: "subscribed" });
  await Promise.resolve();
  expect(mock.calls.filter((c) => c.cmd === "list_sessions")).toHaveLength(1);
  unmount();
  expect(worker.terminated).toBe(true);
});

test("with the worker, a frame's merge takes the worker's gathered events first and merges them after its batches", async () => {
  vi.stubGlobal("Worker", FakeWorker);
  renderHook(() => useSessionEventsV2());
  const worker = FakeWorker.last!;
  worker.say({ kind: "subscribed" });
  await vi.waitFor(() => expect(mock.calls.map((c) => c.cmd)).toContain("list_sessions"));
  for (let i = 0; i < 5; i++) await Promise.resolve();
  worker.say({ kind: "events", text: JSON.stringify([started("a"), started("b")]) });
  // The frame's task comes after it (not on the fake clock, which would run
  // the queue's fallback timer).
  const afterFrame = async () => {
    vi.advanceTimersToNextFrame();
    for (let i = 0; i < 3; i++) await new Promise((resolve) => setImmediate(resolve));
  };
  const takes = () => worker.posted.filter((m) => (m as { kind: string }).kind === "take");
  await afterFrame();
  expect(takes()).toHaveLength(1);
  expect(useSessionStore.getState().sessions).toEqual([]);
  worker.say({ kind: "taken", text: JSON.stringify([started("c")]) });
  expect(useSessionStore.getState().sessions.map((r) => r.id)).toEqual(["c", "b", "a"]);
  // Nothing gathered: what came in batches goes in with the answer.
  worker.say({ kind: "events", text: JSON.stringify([started("d")]) });
  await afterFrame();
  expect(takes()).toHaveLength(2);
  worker.say({ kind: "taken", text: null });
  expect(useSessionStore.getState().sessions.map((r) => r.id)).toEqual(["d", "c", "b", "a"]);
});

test("outside the shell (no token) nothing is loaded or subscribed", () => {
  mock.page.token = null;
  renderHook(() => useSessionEventsV2());
  expect(mock.calls).toEqual([]);
});
