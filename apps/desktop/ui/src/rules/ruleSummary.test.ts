import { describe, expect, test } from "vitest";

import { resolveSelection } from "./model";
import type { Rule, RuleAction } from "./model";
import { buildRuleMetrics, matchSummary, unreachableRules } from "./ruleSummary";

const rule = (over: Partial<Rule> = {}): Rule => ({
  id: "r",
  description: "",
  enabled: true,
  match: {},
  actions: [],
  ...over,
});

describe("list summaries", () => {
  test.each([
    [{}, ""],
    [{ domains: [{ type: "exact", value: "a.test" }], path: { type: "exact", value: "/x" } }, "域名:a.test · 路径:/x"],
    [{ method: { type: "list", value: ["GET", "POST"] } }, "方法:GET,POST"],
    [{ port: { type: "range", value: [80, 90] } }, "端口:80-90"],
    [{ port: { type: "list", value: [80, 90, 100] } }, "端口:80,90,100"],
    [{ port: { type: "single", value: 8080 } }, "端口:8080"],
  ] as const)("match %j reads %j", (match, text) => {
    expect(matchSummary(rule({ match: match as Rule["match"] }))).toBe(text);
  });

  test("a global terminating rule marks every later enabled rule, and disabling it clears the marks", () => {
    const rules = [
      rule({ id: "g", description: "全局", actions: [{ type: "rate_limit", mode: "offline" }] }),
      rule({ id: "b", match: { domains: [{ type: "exact", value: "b" }] } }),
      rule({ id: "c", enabled: false }),
    ];
    const marks = unreachableRules(rules);
    expect([...marks.keys()]).toEqual(["b"]);
    expect(marks.get("b")).toBe("前序规则「全局」是启用中的全局终止规则，后续规则当前顺序下不会命中。");
    expect(unreachableRules([{ ...rules[0]!, enabled: false }, ...rules.slice(1)]).size).toBe(0);
  });

  test.each([
    [[{ type: "reject", status: 403, enabled: false }], false],
    [[{ type: "forward", subType: "local_file" }], false],
    [[{ type: "forward", subType: "content" }], true],
    [[{ type: "rate_limit" }], false],
  ] as const)("actions %j terminate: %s", (actions, terminal) => {
    const marks = unreachableRules([rule({ id: "g", actions: actions as unknown as RuleAction[] }), rule({ id: "n" })]);
    expect(marks.has("n")).toBe(terminal);
  });
});

describe("chips", () => {
  test("resolve chip first, then the first of each kind, then distinct labels", () => {
    const chips = buildRuleMetrics(
      rule({
        actions: [
          { type: "modify_request", id: "m1" },
          { type: "reject", id: "rj", status: 403 },
          { type: "modify_request", id: "m2" },
          { type: "breakpoint", mode: "both" },
          { type: "rate_limit", id: "rl", requestSpeed: { max: 1 }, responseSpeed: { max: 1 } },
          { type: "delay_response", delayMs: 1, enabled: false },
        ],
      }),
    );
    expect(chips).toEqual([
      { label: "Reject", targetId: "rule-editor-action-rj" },
      { label: "Modify Request", targetId: "rule-editor-action-m1" },
      { label: "双向断点", targetId: "request-actions-section" },
      { label: "请求/响应限速", targetId: "rule-editor-action-rl" },
    ]);
  });

  test.each([
    [
      [
        { type: "reject", id: "rj", status: 410 },
        { type: "map_remote", id: "mr" },
      ],
      "Reject",
      "rj",
    ],
    [
      [
        { type: "map_remote", id: "mr" },
        { type: "forward", id: "ml", subType: "content" },
      ],
      "MapLocal",
      "ml",
    ],
    [
      [
        { type: "reject", id: "rj", status: 410, enabled: false },
        { type: "map_remote", id: "mr" },
      ],
      "MapRemote",
      "mr",
    ],
  ] as const)("of the Resolve actions %j the chip names the one the proxy applies", (actions, label, id) => {
    const chips = buildRuleMetrics(rule({ actions: actions as unknown as RuleAction[] }));
    expect(chips).toEqual([{ label, targetId: `rule-editor-action-${id}` }]);
  });

  test.each([
    [[], "pass_through"],
    [[{ type: "reject", status: 1 }, { type: "map_remote" }], "map_remote"],
    [[{ type: "forward", subType: "content" }], "map_local"],
  ] as const)("resolve selection of %j is %s", (actions, selection) => {
    expect(resolveSelection(actions as unknown as RuleAction[])).toBe(selection);
  });
});
