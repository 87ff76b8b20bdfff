// What the rule list shows of a rule: the one-line summary of its matcher,
// the hint on rules an earlier catch-all rule keeps from ever matching, and
// the chips of its enabled actions, each leading to its place in the editor.
import type { RuleMatchConfig } from "../platform/bindings";
import { MATCHED_ACTION_LABELS } from "../models/ruleActionLabels";
import { actionStage, appliedResolveAction, isEnabled, resolveSelection } from "./model";
import type { ActionOf, ResolveSelection, Rule, RuleAction, RuleActionType, Stage } from "./model";

function portText(match: RuleMatchConfig): string | null {
  const port = match.port;
  if (!port) return null;
  const value = port.value;
  if (Array.isArray(value)) {
    if (value.length === 0) return null;
    if (port.type === "range" && value.length === 2) return `${value[0]}-${value[1]}`;
    return value.join(",");
  }
  return String(value);
}

export function matchSummary(rule: Rule): string {
  const match = rule.match;
  const parts: string[] = [];
  const domain = match.domains?.[0]?.value ?? match.domain?.value;
  if (domain) parts.push(`域名:${domain}`);
  if (match.path?.value) parts.push(`路径:${match.path.value}`);
  const method = match.method?.value;
  if (method !== undefined && method !== null && method !== "" && !(Array.isArray(method) && method.length === 0)) {
    parts.push(`方法:${Array.isArray(method) ? method.join(",") : method}`);
  }
  const port = portText(match);
  if (port) parts.push(`端口:${port}`);
  return parts.join(" · ");
}

function isTerminal(action: RuleAction): boolean {
  if (!isEnabled(action)) return false;
  if (action.type === "reject") return true;
  if (action.type === "forward") return action.subType === "content";
  if (action.type === "rate_limit") return (action.mode ?? "throttle") === "offline";
  return false;
}

// Rules that can never match in the current order, each with the hint naming
// the global terminating rule before it.
export function unreachableRules(rules: readonly Rule[]): Map<string, string> {
  const out = new Map<string, string>();
  let blocker: Rule | null = null;
  for (const rule of rules) {
    if (blocker !== null) {
      if (rule.enabled) {
        out.set(
          rule.id,
          `前序规则「${blocker.description || blocker.id}」是启用中的全局终止规则，后续规则当前顺序下不会命中。`,
        );
      }
      continue;
    }
    if (rule.enabled && matchSummary(rule) === "" && rule.actions.some(isTerminal)) blocker = rule;
  }
  return out;
}

// ---------------------------------------------------------------- chips

export const RULE_EDITOR_FOCUS_EVENT = "vantrel:rule-editor-focus";

export interface RuleChip {
  label: string;
  targetId: string;
}

const SECTION_OF_STAGE: Record<Stage, string> = {
  resolve: "resolve-section",
  request: "request-actions-section",
  response: "response-actions-section",
};

function chipTarget(action: RuleAction): string {
  if (action.id) return `rule-editor-action-${action.id}`;
  return SECTION_OF_STAGE[actionStage(action) ?? "request"];
}

function rateLimitLabel(action: ActionOf<"rate_limit">): string {
  const req = Boolean(action.requestSpeed);
  const res = Boolean(action.responseSpeed);
  if (action.mode === "offline") return req && res ? "请求/响应离线" : req ? "请求离线" : res ? "响应离线" : "离线";
  return req && res ? "请求/响应限速" : req ? "请求限速" : res ? "响应限速" : "限速";
}

const RESOLVE_CHIP: Record<Exclude<ResolveSelection, "pass_through">, string> = {
  map_remote: "MapRemote",
  map_local: "MapLocal",
  reject: "Reject",
};

export function buildRuleMetrics(rule: Rule): RuleChip[] {
  const actions = rule.actions.filter(isEnabled);
  const chips: RuleChip[] = [];
  // The chip names the Resolve action the proxy applies.
  const resolve = appliedResolveAction(actions);
  const selection = resolve ? resolveSelection([resolve]) : "pass_through";
  if (resolve && selection !== "pass_through")
    chips.push({ label: RESOLVE_CHIP[selection], targetId: chipTarget(resolve) });
  const firsts: Array<[RuleActionType, string]> = [
    ["modify_request", "Modify Request"],
    ["modify_response", "Modify Response"],
    ["dns_resolve", "DNS 解析"],
    ["select_upstream_proxy", "Upstream Proxy"],
  ];
  for (const [type, label] of firsts) {
    const action = actions.find((a) => a.type === type);
    if (action) chips.push({ label, targetId: chipTarget(action) });
  }
  const seen = new Set<string>();
  for (const action of actions) {
    let label: string | null = null;
    if (action.type === "breakpoint")
      label = action.mode === "response" ? "响应断点" : action.mode === "both" ? "双向断点" : "请求断点";
    else if (action.type === "rate_limit") label = rateLimitLabel(action);
    else if (action.type === "delay_request") label = "请求延时";
    else if (action.type === "delay_response") label = "响应延时";
    if (label !== null && !seen.has(label)) {
      seen.add(label);
      chips.push({ label, targetId: chipTarget(action) });
    }
  }
  return chips;
}

// The chip of a matched rule the store does not know, from its action type.
export function chipForActionType(actionType: string): string | null {
  return MATCHED_ACTION_LABELS[actionType] ?? null;
}
