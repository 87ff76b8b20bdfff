import { describe, expect, test } from "vitest";

import type { RuleAction } from "../../model";
import { clampBreakpointTimeout, clampPort, newAction, normalizePipeline } from "./actions";

describe("actions", () => {
  test("a rule with MapRemote and Reject keeps only the Reject once opened", () => {
    const actions: RuleAction[] = [
      { type: "reject", id: "r", status: 403 },
      { type: "delay_request", id: "d", delayMs: 1 },
      { type: "map_remote", id: "m", target: "http://x" },
    ];
    const { actions: kept, droppedResolve } = normalizePipeline(actions);
    expect(droppedResolve).toBe(true);
    expect(kept.map((a) => a.id)).toEqual(["r", "d"]);
  });

  test("new actions carry the defaults of their stage", () => {
    expect(newAction("rate_limit", "response", 1)).toMatchObject({
      mode: "throttle",
      responseSpeed: { max: 1000, burst: 2000 },
      enabled: true,
    });
    expect(newAction("breakpoint", "response", 1)).toMatchObject({
      mode: "response",
      timeoutSec: 60,
      condition: { logic: "and", conditions: [] },
    });
    expect(newAction("breakpoint", null, 1)).toMatchObject({ mode: "both" });
    expect(newAction("reject", "resolve", 1)).toMatchObject({ mode: "response", status: 403, reason: "Forbidden" });
    expect(newAction("map_remote", "resolve", 1).id).toMatch(/^action_1_[0-9a-z]{6}$/);
  });

  test.each([
    ["10", 30],
    ["500", 120],
    ["45", 45],
    ["x", 60],
  ])("breakpoint time-out %s is stored as %i", (text, stored) => expect(clampBreakpointTimeout(text)).toBe(stored));

  test.each([
    ["0", 1],
    ["70000", 65535],
    ["abc", 1],
    ["3128", 3128],
  ])("upstream port %s is stored as %i", (text, stored) => expect(clampPort(text)).toBe(stored));
});
