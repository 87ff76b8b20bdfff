import { describe, expect, test } from "vitest";

import type { ForwardRuleConfig } from "../platform/bindings";
import {
  actionFromBackend,
  actionToBackend,
  buildRuleMetrics,
  checkDnsActions,
  fromBackend,
  matchSummary,
  normalizeDnsActions,
  normalizeDnsConfigs,
  resolveSelection,
  toBackend,
  unreachableRules,
} from "./model";
import type { Rule, RuleAction } from "./model";

const rule = (over: Partial<Rule> = {}): Rule => ({
  id: "r",
  description: "",
  enabled: true,
  match: {},
  actions: [],
  ...over,
});

describe("rule conversion", () => {
  test("a lone domain becomes the one request address and is saved back as domains only", () => {
    const wire: ForwardRuleConfig = {
      id: "a",
      description: "d",
      enabled: true,
      match: { domain: { type: "exact", value: "x.test" }, domains: [] },
    };
    const loaded = fromBackend(wire);
    expect(loaded.match.domains).toEqual([{ type: "exact", value: "x.test" }]);
    expect(loaded.match.domain).toBeUndefined();
    const saved = toBackend(loaded);
    expect(saved.match).toEqual({ domains: [{ type: "exact", value: "x.test" }] });
  });

  test("a domain is sent unchanged when there are no domains", () => {
    const saved = toBackend(rule({ match: { domain: { type: "wildcard", value: "*.a" }, domains: [] } }));
    expect(saved.match).toEqual({ domain: { type: "wildcard", value: "*.a" } });
  });

  test("a forward to a service loads as map_remote and goes back with the defaults", () => {
    const loaded = actionFromBackend({ type: "forward", subType: "service", target: "http://b.test" });
    expect(loaded).toEqual({
      type: "map_remote",
      id: null,
      enabled: true,
      target: "http://b.test",
      followRedirects: true,
      timeoutMs: 10000,
      protocol: "follow",
    });
    expect(actionToBackend(loaded)).toEqual({
      type: "forward",
      id: null,
      enabled: true,
      subType: "service",
      target: "http://b.test",
      filePath: null,
      mimeType: null,
      content: null,
      headers: null,
      statusCode: null,
      missingStatusCode: null,
      followRedirects: true,
      timeoutMs: 10000,
      protocol: "follow",
    });
  });

  test.each([
    [{ type: "reject", status: 403 }, "response"],
    [{ type: "reject", status: 403, mode: "network_error" }, "network_error"],
  ] as const)("reject %j reads mode %s", (wire, mode) => {
    expect(actionFromBackend(wire)).toMatchObject({ mode, enabled: true });
  });

  test("other actions get enabled true when it is missing, and keep false", () => {
    expect(actionToBackend({ type: "delay_request", delayMs: 5 })).toEqual({
      type: "delay_request",
      delayMs: 5,
      enabled: true,
    });
    expect(actionFromBackend({ type: "delay_request", delayMs: 5, enabled: false })).toMatchObject({ enabled: false });
  });
});

describe("DNS actions", () => {
  test("only the first resolve action survives, normalised and placed first", () => {
    const actions: RuleAction[] = [
      { type: "delay_request", delayMs: 1 },
      { type: "dns_resolve", mode: "default", ip: " 10.0.0.1 " },
      { type: "reject", status: 403 },
      { type: "dns_resolve", mode: "custom", ip: "10.0.0.2" },
    ];
    expect(normalizeDnsActions(actions)).toEqual([
      { type: "dns_resolve", mode: "custom", ip: "10.0.0.1" },
      { type: "delay_request", delayMs: 1 },
      { type: "reject", status: 403 },
    ]);
  });

  test.each([
    [{ type: "dns_resolve", mode: "custom", ip: "  " }, "自定义 DNS 需要填写目标 IP。"],
    [{ type: "dns_resolve", mode: "custom", ip: "1.2.3.4" }, null],
    [{ type: "dns_resolve", mode: "default" }, null],
  ] as const)("%j is checked as %s", (action, refusal) => {
    expect(checkDnsActions(normalizeDnsActions([action]))).toBe(refusal);
  });

  test("a blank ip is dropped and sent as null", () => {
    expect(actionToBackend({ type: "dns_resolve", ip: " " })).toEqual({
      type: "dns_resolve",
      mode: "default",
      enabled: true,
      ip: null,
    });
  });
});

test("DNS configurations are normalised", () => {
  expect(
    normalizeDnsConfigs({
      defaultEnvironment: "  ",
      environments: { dev: { hosts: { "a.test": "1.1.1.1", "b.test": { ip: "2.2.2.2", enabled: false } }, extra: 1 } },
      globalHosts: { "c.test": {} },
    }),
  ).toEqual({
    defaultEnvironment: "prod",
    environments: {
      dev: { hosts: { "a.test": { ip: "1.1.1.1", enabled: true }, "b.test": { ip: "2.2.2.2", enabled: false } } },
    },
    globalHosts: { "c.test": { ip: "", enabled: true } },
  });
  expect(normalizeDnsConfigs(null)).toEqual({ defaultEnvironment: "prod", environments: {}, globalHosts: {} });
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
    [[], "pass_through"],
    [[{ type: "reject", status: 1 }, { type: "map_remote" }], "map_remote"],
    [[{ type: "forward", subType: "content" }], "map_local"],
  ] as const)("resolve selection of %j is %s", (actions, selection) => {
    expect(resolveSelection(actions as unknown as RuleAction[])).toBe(selection);
  });
});
