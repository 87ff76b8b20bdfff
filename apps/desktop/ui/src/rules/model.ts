// The interface's form of a forward rule and its conversion to and from the
// record the rule commands carry. The interface keeps host matchers only in
// `domains` and has one action of its own, `map_remote`, which travels as a
// `forward` action of sub-type "service". The order its actions run in is here
// too; the DNS configurations are in dnsConfigs.ts and what the rule list
// shows of a rule in ruleSummary.ts.
import type {
  DnsConfigs,
  ForwardRuleConfig,
  RateLimitStoreConfig,
  ResponseFilterConfig,
  RuleActionConfig,
  RuleEngineSettings,
  RuleMatchConfig,
  StringMatcherConfig,
} from "../platform/bindings";

export type { DnsConfigs, RateLimitStoreConfig, RuleEngineSettings, RuleMatchConfig, StringMatcherConfig };

export type WireAction = RuleActionConfig;
export type WireActionType = WireAction["type"];

export interface MapRemoteAction {
  type: "map_remote";
  id?: string | null;
  enabled?: boolean | null;
  target?: string | null;
  followRedirects?: boolean | null;
  timeoutMs?: number | null;
  protocol?: string | null;
}

export type RuleAction = WireAction | MapRemoteAction;
export type RuleActionType = RuleAction["type"];
export type ActionOf<T extends RuleActionType> = Extract<RuleAction, { type: T }>;

export interface Rule {
  id: string;
  description: string;
  enabled: boolean;
  builtin?: boolean;
  stopAfterMatched?: boolean;
  match: RuleMatchConfig;
  responseFilter?: ResponseFilterConfig | null;
  actions: RuleAction[];
}

export const DEFAULT_TIMEOUT_MS = 10000;
export const DNS_CUSTOM_NEEDS_IP = "自定义 DNS 需要填写目标 IP。";

// ---------------------------------------------------------------- identifiers

export function clockId(prefix: string, now: number = Date.now()): string {
  return prefix + now.toString(36);
}

export function randomSuffix(): string {
  let out = "";
  for (let i = 0; i < 6; i += 1) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

export function newRuleId(now?: number): string {
  return clockId("rule_", now);
}

// ---------------------------------------------------------------- DNS actions

type DnsAction = ActionOf<"dns_resolve">;

function normalizeDnsAction(action: DnsAction): DnsAction {
  const ip = typeof action.ip === "string" ? action.ip.trim() : "";
  const mode = action.mode === "custom" || ip !== "" ? "custom" : "default";
  const next: DnsAction = { ...action, mode };
  if (ip !== "") next.ip = ip;
  else delete next.ip;
  return next;
}

// Only the first resolve action survives, normalised and placed first; the
// others keep their order.
export function normalizeDnsActions(actions: readonly RuleAction[]): RuleAction[] {
  let dns: DnsAction | null = null;
  const rest: RuleAction[] = [];
  for (const action of actions) {
    if (action.type === "dns_resolve") {
      if (dns === null) dns = normalizeDnsAction(action);
      continue;
    }
    rest.push(action);
  }
  return dns === null ? rest : [dns, ...rest];
}

// The refusal text of a rule whose resolve action cannot be applied, or null.
export function checkDnsActions(actions: readonly RuleAction[]): string | null {
  for (const action of actions) {
    if (
      action.type === "dns_resolve" &&
      action.mode === "custom" &&
      !(typeof action.ip === "string" && action.ip.trim() !== "")
    ) {
      return DNS_CUSTOM_NEEDS_IP;
    }
  }
  return null;
}

// ---------------------------------------------------------------- conversions

export function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function actionToBackend(action: RuleAction): WireAction {
  if (action.type === "map_remote") {
    return {
      type: "forward",
      id: action.id ?? null,
      enabled: action.enabled ?? true,
      subType: "service",
      target: action.target ?? null,
      filePath: null,
      mimeType: null,
      content: null,
      headers: null,
      statusCode: null,
      missingStatusCode: null,
      followRedirects: action.followRedirects ?? true,
      timeoutMs: action.timeoutMs ?? DEFAULT_TIMEOUT_MS,
      protocol: action.protocol ?? "follow",
    };
  }
  if (action.type === "dns_resolve") {
    const normal = normalizeDnsAction(action);
    return { ...normal, enabled: normal.enabled ?? true, ip: normal.ip ?? null };
  }
  return { ...action, enabled: action.enabled ?? true } as WireAction;
}

export function actionFromBackend(action: WireAction): RuleAction {
  const enabled = action.enabled ?? true;
  switch (action.type) {
    case "dns_resolve":
      return normalizeDnsAction({ ...action, enabled, mode: action.mode === "custom" ? "custom" : "default" });
    case "forward":
      if (action.subType === "service") {
        return {
          type: "map_remote",
          id: action.id ?? null,
          enabled,
          target: action.target ?? "",
          followRedirects: action.followRedirects ?? true,
          timeoutMs: action.timeoutMs ?? DEFAULT_TIMEOUT_MS,
          protocol: action.protocol ?? "follow",
        };
      }
      return { ...action, enabled };
    case "reject":
      return { ...action, enabled, mode: action.mode === "network_error" ? "network_error" : "response" };
    default:
      return { ...action, enabled };
  }
}

function hasDomains(match: RuleMatchConfig): match is RuleMatchConfig & { domains: StringMatcherConfig[] } {
  return Array.isArray(match.domains) && match.domains.length > 0;
}

export function fromBackend(config: ForwardRuleConfig): Rule {
  const match: RuleMatchConfig = { ...(config.match ?? {}) };
  if (!hasDomains(match) && isRecord(match.domain)) {
    match.domains = [match.domain];
  }
  delete match.domain;
  if (!hasDomains(match)) delete match.domains;
  const rule: Rule = {
    id: config.id,
    description: config.description ?? "",
    enabled: config.enabled ?? true,
    match,
    actions: normalizeDnsActions((config.actions ?? []).map(actionFromBackend)),
  };
  if (config.builtin !== undefined) rule.builtin = config.builtin;
  if (config.stopAfterMatched !== undefined) rule.stopAfterMatched = config.stopAfterMatched;
  if (config.responseFilter !== undefined) rule.responseFilter = config.responseFilter;
  return rule;
}

export function toBackend(rule: Rule): ForwardRuleConfig {
  const match: RuleMatchConfig = { ...rule.match };
  if (hasDomains(match)) delete match.domain;
  else delete match.domains;
  const out: ForwardRuleConfig = {
    id: rule.id,
    description: rule.description,
    enabled: rule.enabled,
    match,
    actions: normalizeDnsActions(rule.actions).map(actionToBackend),
  };
  if (rule.builtin !== undefined) out.builtin = rule.builtin;
  if (rule.stopAfterMatched !== undefined) out.stopAfterMatched = rule.stopAfterMatched;
  if (rule.responseFilter !== undefined) out.responseFilter = rule.responseFilter;
  return out;
}

// ---------------------------------------------------------------- action order and resolve selection

export type Stage = "resolve" | "request" | "response";

export function actionStage(action: RuleAction): Stage | null {
  switch (action.type) {
    case "map_remote":
    case "forward":
    case "reject":
      return "resolve";
    case "dns_resolve":
    case "select_upstream_proxy":
    case "modify_request":
    case "delay_request":
      return "request";
    case "rate_limit":
      return action.requestSpeed || !action.responseSpeed ? "request" : "response";
    case "breakpoint":
      return action.mode === "response" ? "response" : "request";
    case "modify_response":
    case "delay_response":
      return "response";
    default:
      return null;
  }
}

export function getActionOrderWeight(action: RuleAction): number {
  switch (action.type) {
    case "map_remote":
      return 10;
    case "forward":
      return 20;
    case "reject":
      return 30;
    case "dns_resolve":
      return 40;
    case "select_upstream_proxy":
      return 45;
    case "modify_request":
      return 50;
    case "delay_request":
      return 55;
    case "rate_limit":
      return actionStage(action) === "request" ? 60 : 88;
    case "breakpoint":
      return action.mode === "response" ? 90 : 70;
    case "modify_response":
      return 80;
    case "delay_response":
      return 84;
    default:
      return 999;
  }
}

// Stable: equal weights keep their order.
export function sortActionsByWeight<T extends RuleAction>(actions: readonly T[]): T[] {
  return actions
    .map((action, index) => ({ action, index, weight: getActionOrderWeight(action) }))
    .sort((a, b) => a.weight - b.weight || a.index - b.index)
    .map((entry) => entry.action);
}

export type ResolveSelection = "map_remote" | "map_local" | "reject" | "pass_through";

export function resolveSelection(actions: readonly RuleAction[]): ResolveSelection {
  for (const action of sortActionsByWeight(actions)) {
    if (action.type === "map_remote") return "map_remote";
    if (action.type === "forward") return "map_local";
    if (action.type === "reject") return "reject";
  }
  return "pass_through";
}

// Of several Resolve actions the proxy applies the last in weight order (the
// editor keeps only that one as a rule opens).
export function appliedResolveAction(actions: readonly RuleAction[]): RuleAction | null {
  return sortActionsByWeight(actions).findLast((action) => actionStage(action) === "resolve") ?? null;
}

export function isEnabled(action: RuleAction): boolean {
  return action.enabled !== false;
}

// ---------------------------------------------------------------- rule copies

export function newRule(now?: number): Rule {
  return { id: newRuleId(now), description: "新规则", enabled: true, match: {}, actions: [] };
}

export function duplicateRule(rule: Rule, now?: number): Rule {
  const copy = structuredClone(rule);
  copy.id = newRuleId(now);
  copy.description = `${rule.description} (副本)`;
  delete copy.builtin;
  return copy;
}

export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  const next = list.slice();
  if (from < 0 || from >= next.length || to < 0 || to >= next.length) return next;
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item as T);
  return next;
}
