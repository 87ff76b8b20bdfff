// What the status bar under the table shows for the selected row. No React here.
import type { MatchedRule } from "../../platform/bindings";
import { MATCHED_ACTION_LABELS } from "../../models/ruleActionLabels";

export interface UrlParts {
  scheme: string;
  authority: string;
  // Empty for "/", so a bare origin shows nothing after its authority.
  path: string;
  // With its "?", or empty.
  query: string;
}

// Splits "scheme://authority/path?query#fragment"; null for a URL shown as
// plain text (blanks, a path without origin, anything that does not split).
export function splitUrl(url: string): UrlParts | null {
  if (url === "" || /\s/.test(url) || url.startsWith("/")) return null;
  const match = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]+)([^?#]*)(\?[^#]*)?(#.*)?$/.exec(url);
  if (!match) return null;
  const [, scheme, authority, rawPath, query] = match;
  return { scheme, authority, path: rawPath === "/" ? "" : rawPath, query: query ?? "" };
}

export const MAX_RULE_CARDS = 5;

export interface RuleCard {
  ruleId: string;
  ruleName: string;
  label: string;
  hint: string | null;
}

export const QUICK_RETRY_HINT = "由“右键快速重试并断点”功能触发";

// One card per matched rule, made from its action type (the rule list's own
// summary of a rule's actions is not at hand here).
export function ruleCards(rules: readonly MatchedRule[] | null | undefined): RuleCard[] {
  const out: RuleCard[] = [];
  for (const rule of rules ?? []) {
    const action = rule.action_type ?? "";
    const label = MATCHED_ACTION_LABELS[action] ?? (action || "未知");
    out.push({
      ruleId: rule.rule_id,
      ruleName: rule.rule_name || rule.rule_id,
      label,
      hint: action === "quick_retry_breakpoint" ? QUICK_RETRY_HINT : null,
    });
  }
  return out;
}

export function moreCardsTitle(extra: number): string {
  return `还有 ${extra} 条匹配项`;
}
