import { beforeEach, describe, expect, it } from "vitest";

import type { BreakpointHitEvent } from "../platform/bindings";
import { hitForSession, useBreakpointStore } from "./breakpointStore";

function hit(
  id: string,
  priority: number,
  timestamp: number,
  extra: Partial<BreakpointHitEvent> = {},
): BreakpointHitEvent {
  return {
    hit_id: id,
    session_id: `s-${id}`,
    rule_id: "r",
    stage: "request",
    priority,
    timeout_sec: 30,
    timestamp_ms: timestamp,
    ...extra,
  };
}

const ids = () => useBreakpointStore.getState().pending.map((item) => item.hit_id);
const store = () => useBreakpointStore.getState();

beforeEach(() => {
  useBreakpointStore.setState({ pending: [], selectedHitId: null, resolved: [], lastRemoved: null });
});

describe("useBreakpointStore", () => {
  it("adds by priority, higher first, then by time; the first hit is selected", () => {
    store().addHit(hit("low", 1, 100));
    store().addHit(hit("high", 5, 200));
    store().addHit(hit("early", 1, 50));
    store().addHit(hit("same", 1, 100));
    expect(ids()).toEqual(["high", "early", "low", "same"]);
    expect(store().selectedHitId).toBe("low");
  });

  it("upsert replaces in place, or appends without sorting", () => {
    store().addHit(hit("a", 1, 100));
    store().addHit(hit("b", 0, 100));
    store().upsertHit(hit("c", 9, 1));
    store().upsertHit(hit("a", 1, 100, { rule_name: "again" }));
    expect(ids()).toEqual(["a", "b", "c"]);
    expect(store().pending[0].rule_name).toBe("again");
  });

  it("removing the selected hit selects the first one left, or none", () => {
    store().addHit(hit("a", 0, 1));
    store().addHit(hit("b", 0, 2));
    store().addHit(hit("c", 0, 3));
    store().selectHit("b");
    store().removeHit("b", true);
    expect(store().selectedHitId).toBe("a");
    expect(store().lastRemoved).toMatchObject({ hit: { hit_id: "b" }, timeout: true });
    store().removeHit("c");
    expect(store().selectedHitId).toBe("a");
    store().removeHit("a");
    expect(store().selectedHitId).toBeNull();
    expect(ids()).toEqual([]);
  });

  it("a hit resolved before a stale pending list arrives stays gone", () => {
    store().removeHit("late");
    store().upsertHit(hit("late", 0, 1));
    store().addHit(hit("late", 0, 1));
    expect(ids()).toEqual([]);
  });

  it("finds a session's hit, by stage when asked", () => {
    store().addHit(hit("req", 0, 1, { session_id: "s" }));
    store().addHit(hit("res", 0, 2, { session_id: "s", stage: "response" }));
    expect(hitForSession(store().pending, "s")?.hit_id).toBe("req");
    expect(hitForSession(store().pending, "s", "response")?.hit_id).toBe("res");
    expect(hitForSession(store().pending, "other")).toBeNull();
  });
});
