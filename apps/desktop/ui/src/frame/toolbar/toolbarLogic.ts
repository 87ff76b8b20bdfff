// What the toolbar shows and decides, without React: the proxy toggle's
// steps, the address, the badges and the reading of system-proxy events.
import type { ProxyConfig, SystemProxyStatus } from "../../platform/bindings";
import type { PendingSystemProxyChange } from "../../models/proxyStore";
import { isRulesSection } from "../../platform/dialogStore";
import type { RulesSection } from "../../platform/dialogStore";

// ---- Proxy toggle -------------------------------------------------------------

export type ProxyLook = "running" | "paused" | "stopped";

export function proxyLook(running: boolean, paused: boolean): ProxyLook {
  if (!running) return "stopped";
  return paused ? "paused" : "running";
}

export type ToggleStep = "start" | "resume" | "pause";

export function toggleStep(running: boolean, paused: boolean): ToggleStep {
  if (!running) return "start";
  return paused ? "resume" : "pause";
}

export function proxyToggleTooltip(running: boolean, paused: boolean): string {
  return running && !paused ? "暂停代理" : "开启代理";
}

// ---- Address ------------------------------------------------------------------

// The host shown in the pill: this machine only when the proxy is limited to
// it, else the address other devices on the LAN reach it at.
export function displayHost(listenLocalOnly: boolean, lanIpv4: string | null | undefined): string {
  if (listenLocalOnly) return "127.0.0.1";
  const lan = lanIpv4?.trim();
  return lan ? lan : "127.0.0.1";
}

// ---- System-proxy badge ---------------------------------------------------------

export interface SystemProxyBadge {
  on: boolean;
  pending: boolean;
  label: string;
  tooltip: string;
  dot: "amber" | "green" | "gray";
}

// `pendingTarget` is where a switch in flight goes (null when none runs).
export function systemProxyBadge(pendingTarget: boolean | null, isSelf: boolean): SystemProxyBadge {
  const pending = pendingTarget !== null;
  const on = pending ? pendingTarget : isSelf;
  if (pending) {
    return { on, pending, label: on ? "开启中..." : "关闭中...", tooltip: "系统代理切换中...", dot: "amber" };
  }
  return {
    on,
    pending,
    label: on ? "已开启系统代理" : "未开启系统代理",
    tooltip: on ? "关闭系统代理" : "开启系统代理",
    dot: on ? "green" : "gray",
  };
}

// ---- System-proxy events --------------------------------------------------------

export interface SystemProxyNotice {
  kind: "success" | "error";
  text: string;
}

export interface SystemProxyEventDecision {
  // The pending change is over (expired, or this event is its echo).
  clearPending: boolean;
  notice: SystemProxyNotice | null;
}

// What the window believes the system proxy is: on, and pointing at us.
export interface KnownSystemProxy {
  enabled: boolean;
  self: boolean;
}

function isEcho(event: SystemProxyStatus, pending: PendingSystemProxyChange): boolean {
  return event.enabled === pending.enabled && (!pending.expectSelf || event.is_self_proxy);
}

// One status pushed by the backend. Every case ends with the status being
// read afresh; this says whether the pending change is over and what the user
// is told. The backend reports a change twice (once from the command, once
// from its periodic check), so a status that only repeats what the window
// already holds is no news and shows nothing.
export function decideSystemProxyEvent(
  event: SystemProxyStatus,
  pending: PendingSystemProxyChange | null,
  known: KnownSystemProxy,
  now: number,
): SystemProxyEventDecision {
  const live = pending !== null && now < pending.expiresAt;
  if (live && isEcho(event, pending)) return { clearPending: true, notice: null };
  const clearPending = pending !== null && !live;
  const sameAsKnown = event.enabled === known.enabled && (!event.enabled || event.is_self_proxy === known.self);
  if (sameAsKnown) return { clearPending, notice: null };
  let notice: SystemProxyNotice;
  if (!event.enabled) notice = { kind: "error", text: "系统代理被禁用，请重新开启" };
  else if (event.is_self_proxy) notice = { kind: "success", text: "系统代理已恢复为 Vantrel" };
  else notice = { kind: "error", text: "系统代理被其他软件修改，请重新开启" };
  return { clearPending, notice };
}

// ---- External-proxy badge ---------------------------------------------------------

export interface ExternalProxyBadge {
  active: boolean;
  label: string;
  tooltip: string;
}

export function externalProxyBadge(config: Pick<ProxyConfig, "downstream_proxy"> | null): ExternalProxyBadge {
  const downstream = config?.downstream_proxy ?? null;
  const active = downstream?.enabled === true;
  const host = downstream?.host?.trim() ?? "";
  const address = downstream && host !== "" && downstream.port > 0 ? `${host}:${downstream.port}` : null;
  if (active) {
    return { active, label: "外部代理已开启", tooltip: address ? `外部代理已开启：${address}` : "外部代理已开启" };
  }
  return {
    active,
    label: "外部代理未开启",
    tooltip: address ? `外部代理未开启，当前配置：${address}` : "外部代理未开启",
  };
}

// ---- Rules dialog requests ----------------------------------------------------------

export interface RulesConfigRequest {
  section: RulesSection;
  ruleId: string | null;
}

// The detail of an "open-rules-config" page event; anything unknown opens the
// rule list with no rule singled out.
export function readRulesConfigRequest(detail: unknown): RulesConfigRequest {
  const record = detail !== null && typeof detail === "object" ? (detail as Record<string, unknown>) : {};
  const section = isRulesSection(record.section) ? record.section : "rules";
  const ruleId = typeof record.ruleId === "string" && record.ruleId !== "" ? record.ruleId : null;
  return { section, ruleId };
}

// The route's query with "ruleId" set to the rule, or removed without one.
export function withRuleIdParam(search: string, ruleId: string | null): URLSearchParams {
  const params = new URLSearchParams(search);
  if (ruleId === null) params.delete("ruleId");
  else params.set("ruleId", ruleId);
  return params;
}
