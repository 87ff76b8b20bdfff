import { describe, expect, test } from "vitest";

import type { DownstreamConfig, SystemProxyStatus } from "../../platform/bindings";
import {
  decideSystemProxyEvent,
  displayHost,
  externalProxyBadge,
  proxyLook,
  proxyToggleTooltip,
  readRulesConfigRequest,
  systemProxyBadge,
  toggleStep,
  withRuleIdParam,
} from "./toolbarLogic";

const NOW = 1_700_000_000_000;
const on = (self: boolean): SystemProxyStatus => ({
  enabled: true,
  host: "127.0.0.1",
  port: 8800,
  is_self_proxy: self,
});
const off: SystemProxyStatus = { enabled: false, is_self_proxy: false };
const enabling = { enabled: true, expectSelf: true, expiresAt: NOW + 5000 };
const disabling = { enabled: false, expectSelf: false, expiresAt: NOW + 5000 };
const knownOff = { enabled: false, self: false };
const knownSelf = { enabled: true, self: true };
const knownOther = { enabled: true, self: false };

describe("a system-proxy status pushed by the backend", () => {
  test.each([
    ["the echo of switching on, within 5000 ms", on(true), enabling, knownOff, NOW + 10, true, null],
    ["the echo of switching off, within 5000 ms", off, disabling, knownSelf, NOW + 4999, true, null],
    [
      "the echo of switching on after the 5000 ms",
      on(true),
      enabling,
      knownOff,
      NOW + 5000,
      true,
      { kind: "success", text: "系统代理已恢复为 Vantrel" },
    ],
    [
      "a late echo of switching off",
      off,
      disabling,
      knownSelf,
      NOW + 6000,
      true,
      { kind: "error", text: "系统代理被禁用，请重新开启" },
    ],
    [
      "switching on, but another proxy is set",
      on(false),
      enabling,
      knownOff,
      NOW + 10,
      false,
      { kind: "error", text: "系统代理被其他软件修改，请重新开启" },
    ],
    [
      "another program points it elsewhere",
      on(false),
      null,
      knownSelf,
      NOW,
      false,
      { kind: "error", text: "系统代理被其他软件修改，请重新开启" },
    ],
    [
      "another program switches it off",
      off,
      null,
      knownSelf,
      NOW,
      false,
      { kind: "error", text: "系统代理被禁用，请重新开启" },
    ],
    [
      "it points at this program again",
      on(true),
      null,
      knownOther,
      NOW,
      false,
      { kind: "success", text: "系统代理已恢复为 Vantrel" },
    ],
    // The backend's periodic check repeats the change the window made itself.
    ["the periodic check repeating an on the window holds", on(true), null, knownSelf, NOW + 3000, false, null],
    ["the periodic check repeating an off the window holds", off, null, knownOff, NOW + 3000, false, null],
  ] as const)("%s", (_name, event, pending, known, now, clearPending, notice) => {
    expect(decideSystemProxyEvent(event, pending, known, now)).toEqual({ clearPending, notice });
  });
});

describe("the system-proxy badge", () => {
  test.each([
    [null, false, { on: false, pending: false, label: "未开启系统代理", tooltip: "开启系统代理", dot: "gray" }],
    [null, true, { on: true, pending: false, label: "已开启系统代理", tooltip: "关闭系统代理", dot: "green" }],
    [true, false, { on: true, pending: true, label: "开启中...", tooltip: "系统代理切换中...", dot: "amber" }],
    [false, true, { on: false, pending: true, label: "关闭中...", tooltip: "系统代理切换中...", dot: "amber" }],
  ] as const)("pending %s, self %s", (pendingTarget, isSelf, expected) => {
    expect(systemProxyBadge(pendingTarget, isSelf)).toEqual(expected);
  });
});

describe("the external-proxy badge", () => {
  const downstream = (enabled: boolean | undefined, host: string, port: number): DownstreamConfig => ({
    proxy_type: "Http",
    host,
    port,
    tls_insecure: false,
    enabled,
  });
  test.each([
    ["none configured", null, false, "外部代理未开启", "外部代理未开启"],
    [
      "enabled with an address",
      downstream(true, "127.0.0.1", 7890),
      true,
      "外部代理已开启",
      "外部代理已开启：127.0.0.1:7890",
    ],
    ["enabled without an address", downstream(true, "", 0), true, "外部代理已开启", "外部代理已开启"],
    [
      "disabled with an address",
      downstream(false, "127.0.0.1", 7890),
      false,
      "外部代理未开启",
      "外部代理未开启，当前配置：127.0.0.1:7890",
    ],
    [
      "enabled flag absent",
      downstream(undefined, "10.0.0.2", 3128),
      false,
      "外部代理未开启",
      "外部代理未开启，当前配置：10.0.0.2:3128",
    ],
    ["disabled with a blank host", downstream(false, "  ", 7890), false, "外部代理未开启", "外部代理未开启"],
  ] as const)("%s", (_name, proxy, active, label, tooltip) => {
    expect(externalProxyBadge({ downstream_proxy: proxy })).toEqual({ active, label, tooltip });
  });

  test("no configuration read yet shows it off", () => {
    expect(externalProxyBadge(null)).toEqual({ active: false, label: "外部代理未开启", tooltip: "外部代理未开启" });
  });
});

describe("the address shown in the pill", () => {
  test.each([
    [true, "192.168.1.20", "127.0.0.1"],
    [false, "192.168.1.20", "192.168.1.20"],
    [false, null, "127.0.0.1"],
    [false, undefined, "127.0.0.1"],
    [false, " ", "127.0.0.1"],
  ] as const)("listen-local %s, LAN %s", (listenLocal, lan, expected) => {
    expect(displayHost(listenLocal, lan)).toBe(expected);
  });
});

describe("the proxy toggle", () => {
  test.each([
    [false, false, "start", "stopped", "开启代理"],
    [false, true, "start", "stopped", "开启代理"],
    [true, true, "resume", "paused", "开启代理"],
    [true, false, "pause", "running", "暂停代理"],
  ] as const)("running %s, paused %s", (running, paused, step, look, tooltip) => {
    expect(toggleStep(running, paused)).toBe(step);
    expect(proxyLook(running, paused)).toBe(look);
    expect(proxyToggleTooltip(running, paused)).toBe(tooltip);
  });
});

describe("a request for the rules dialog", () => {
  test.each([
    [{ section: "dns" }, { section: "dns", ruleId: null }],
    [
      { section: "rules", ruleId: "rule_abc" },
      { section: "rules", ruleId: "rule_abc" },
    ],
    [
      { section: "downstream-proxy", ruleId: "" },
      { section: "downstream-proxy", ruleId: null },
    ],
    [
      { section: "nonsense", ruleId: 5 },
      { section: "rules", ruleId: null },
    ],
    [null, { section: "rules", ruleId: null }],
  ])("%j", (detail, expected) => {
    expect(readRulesConfigRequest(detail)).toEqual(expected);
  });

  test.each([
    ["?ruleId=old&tab=x", null, "tab=x"],
    ["", "rule_1", "ruleId=rule_1"],
    ["?ruleId=old", "rule_2", "ruleId=rule_2"],
  ])("query %s with rule %s", (search, ruleId, expected) => {
    expect(withRuleIdParam(search, ruleId).toString()).toBe(expected);
  });
});
