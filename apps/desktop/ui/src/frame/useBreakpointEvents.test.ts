import { beforeEach, describe, expect, it, vi } from "vitest";

import type { BreakpointEvent, BreakpointHitEvent } from "../platform/bindings";

const createBreakpointWindow = vi.hoisted(() => vi.fn(async () => null));
vi.mock("../platform/windows", () => ({ createBreakpointWindow }));

import { useBreakpointStore } from "../models/breakpointStore";
import { applyBreakpointEvent } from "./useBreakpointEvents";

const hit = (id: string): BreakpointHitEvent => ({
  hit_id: id,
  session_id: "s",
  rule_id: "r",
  stage: "request",
  priority: 0,
  timeout_sec: 30,
  timestamp_ms: 1,
});
const ids = () => useBreakpointStore.getState().pending.map((item) => item.hit_id);

beforeEach(() => {
  createBreakpointWindow.mockClear();
  useBreakpointStore.setState({ pending: [], selectedHitId: null, resolved: [], lastRemoved: null, skipped: 0 });
});

describe("applyBreakpointEvent", () => {
  it("queues a hit in every window; only the main window opens the breakpoints window", () => {
    applyBreakpointEvent({ type: "Hit", data: hit("a") }, "settings");
    expect(ids()).toEqual(["a"]);
    expect(createBreakpointWindow).not.toHaveBeenCalled();
    applyBreakpointEvent({ type: "Hit", data: hit("b") }, "main");
    expect(ids()).toEqual(["a", "b"]);
    expect(createBreakpointWindow).toHaveBeenCalledTimes(1);
  });

  it("a resolution removes the hit, a time-out says so; a skip is counted until the queue empties", () => {
    applyBreakpointEvent({ type: "Hit", data: hit("a") }, "breakpoints");
    for (let i = 0; i < 2; i += 1)
      applyBreakpointEvent(
        { type: "Skipped", data: { rule_id: "r", stage: "request", reason: "skipped_overflow", timestamp_ms: 2 } },
        "breakpoints",
      );
    expect(ids()).toEqual(["a"]);
    expect(useBreakpointStore.getState().skipped).toBe(2);
    const resolved: BreakpointEvent = {
      type: "Resolved",
      data: { hit_id: "a", stage: "request", action: "continue", timeout: true, timestamp_ms: 3 },
    };
    applyBreakpointEvent(resolved, "breakpoints");
    expect(ids()).toEqual([]);
    expect(useBreakpointStore.getState().lastRemoved).toMatchObject({ hit: { hit_id: "a" }, timeout: true });
    expect(useBreakpointStore.getState().skipped).toBe(0);
  });
});
