// "添加到规则" from a session row: a rule matching the row's host, path and
// query with one default action of the chosen type, or the rule that already
// does that.
import { toast } from "sonner";

import type { RuleMatchConfig, StringMatcherConfig } from "../platform/bindings";
import { requestRulesConfig } from "../platform/dialogStore";
import { ACTION_INFO, newAction } from "./editor/model/actions";
import { newRuleId } from "./model";
import type { Rule, RuleActionType } from "./model";
import { notify, useRulesStore } from "./rulesStore";
import type { HostSource } from "./bypassOpener";

export type QuickRuleType = "breakpoint" | "modify_response" | "delay_response" | "reject" | "forward" | "map_remote";

export const QUICK_RULE_ITEMS: ReadonlyArray<{ label: string; type: QuickRuleType; failure: string }> = [
  { label: "断点", type: "breakpoint", failure: "添加断点规则失败" },
  { label: "修改响应", type: "modify_response", failure: "添加修改响应规则失败" },
  { label: "延迟响应", type: "delay_response", failure: "添加延迟响应规则失败" },
  { label: "拒绝", type: "reject", failure: "添加拒绝规则失败" },
  { label: "MapLocal", type: "forward", failure: "添加 MapLocal 规则失败" },
  { label: "MapRemote", type: "map_remote", failure: "添加 MapRemote 规则失败" },
];

export interface QuickMatch {
  host: string;
  match: RuleMatchConfig;
}

// The row's host (without port), path (up to "?", else "/") and each query
// parameter as an exact matcher.
export function quickMatchOf(row: HostSource): QuickMatch | null {
  const raw = row.request?.url || row.url || "";
  let host = "";
  let path = "/";
  const query: Record<string, StringMatcherConfig> = {};
  try {
    const url = new URL(raw);
    host = url.hostname;
    path = url.pathname || "/";
    for (const [key, value] of url.searchParams) query[key] = { type: "exact", value };
  } catch {
    host = (row.domain ?? "").replace(/:\d+$/, "");
  }
  if (host === "") return null;
  const match: RuleMatchConfig = { domains: [{ type: "exact", value: host }], path: { type: "exact", value: path } };
  if (Object.keys(query).length > 0) match.query = query;
  return { host, match };
}

function sameMatcher(a: StringMatcherConfig | null | undefined, b: StringMatcherConfig | null | undefined): boolean {
  return (a?.type ?? null) === (b?.type ?? null) && (a?.value ?? null) === (b?.value ?? null);
}

function queryKey(query: RuleMatchConfig["query"]): string {
  const q = query ?? {};
  return JSON.stringify(
    Object.keys(q)
      .sort()
      .map((k) => [k, q[k]!.type, q[k]!.value]),
  );
}

export function sameQuickMatch(rule: Rule, match: RuleMatchConfig): boolean {
  const host = rule.match.domains?.[0] ?? rule.match.domain;
  return (
    sameMatcher(host, match.domains?.[0]) &&
    sameMatcher(rule.match.path, match.path) &&
    queryKey(rule.match.query) === queryKey(match.query)
  );
}

export function quickRule(match: QuickMatch, type: QuickRuleType, now: number = Date.now()): Rule {
  const label = ACTION_INFO[type]?.label ?? type;
  return {
    id: newRuleId(now),
    description: `Quick ${label} for ${match.host}${match.match.path?.value ?? ""}`,
    enabled: true,
    match: match.match,
    actions: [newAction(type as RuleActionType, null, now)],
  };
}

function openAt(ruleId: string): void {
  useRulesStore.getState().selectRule(ruleId);
  requestRulesConfig("rules", ruleId);
}

export async function addRowToRules(row: HostSource, type: QuickRuleType): Promise<boolean> {
  const failure = QUICK_RULE_ITEMS.find((item) => item.type === type)?.failure ?? "保存规则失败";
  const quick = quickMatchOf(row);
  if (quick === null) {
    toast.error("无法解析域名");
    return false;
  }
  try {
    const store = useRulesStore.getState();
    if (!store.loaded && !(await store.loadRules())) return false;
    const existing = useRulesStore
      .getState()
      .rules.find((rule) => sameQuickMatch(rule, quick.match) && rule.actions.some((a) => a.type === type));
    if (existing) {
      openAt(existing.id);
      notify.success(`已匹配到已有规则：${existing.id}`);
      return true;
    }
    const rule = quickRule(quick, type);
    if (!(await useRulesStore.getState().addRule(rule))) return false;
    openAt(rule.id);
    notify.success("规则已创建");
    return true;
  } catch (error) {
    console.error(failure, error);
    toast.error(failure);
    return false;
  }
}
