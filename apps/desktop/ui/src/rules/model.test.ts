import { describe, expect, test } from "vitest";

import type { ForwardRuleConfig } from "../platform/bindings";
import {
  actionFromBackend,
  actionToBackend,
  checkDnsActions,
  fromBackend,
  normalizeDnsActions,
  toBackend,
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
