import { describe, expect, it } from "vitest";

import { QUICK_RETRY_HINT, moreCardsTitle, ruleCards, splitUrl } from "./statusBar";

describe("splitUrl", () => {
  it.each([
    ["https://a.test/p/q?x=1#f", { scheme: "https", authority: "a.test", path: "/p/q", query: "?x=1" }],
    ["http://a.test:8080/", { scheme: "http", authority: "a.test:8080", path: "", query: "" }],
    ["http://a.test", { scheme: "http", authority: "a.test", path: "", query: "" }],
    ["http://[::1]:81/x?", { scheme: "http", authority: "[::1]:81", path: "/x", query: "?" }],
    ["http://user:pw@a.test/x", { scheme: "http", authority: "user:pw@a.test", path: "/x", query: "" }],
    ["/only/a/path", null],
    ["http://a.test/with blank", null],
    ["a.test:443", null],
    ["", null],
  ])("%s", (url, parts) => {
    expect(splitUrl(url)).toEqual(parts);
  });
});

describe("rule cards", () => {
  it("makes one card per matched rule from its action type", () => {
    const cards = ruleCards([
      { rule_id: "r1", rule_name: "Mock", matched_conditions: [], action_type: "forward" },
      { rule_id: "r2", rule_name: null, matched_conditions: [], action_type: "quick_retry_breakpoint" },
      { rule_id: "r3", matched_conditions: [], action_type: "something_new" },
      { rule_id: "r4", matched_conditions: [], action_type: "delay" },
    ]);
    expect(cards).toEqual([
      { ruleId: "r1", ruleName: "Mock", label: "MapRemote", hint: null },
      { ruleId: "r2", ruleName: "r2", label: "临时重试断点", hint: QUICK_RETRY_HINT },
      { ruleId: "r3", ruleName: "r3", label: "something_new", hint: null },
      { ruleId: "r4", ruleName: "r4", label: "响应延时", hint: null },
    ]);
    expect(ruleCards(undefined)).toEqual([]);
  });

  it("titles the overflow", () => {
    expect(moreCardsTitle(3)).toBe("还有 3 条匹配项");
  });
});
