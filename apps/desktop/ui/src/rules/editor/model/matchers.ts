// Matcher types and the variables a match offers: the type a typed value
// implies, the "$n" captures of wildcards and the "$name" of templates, the
// names that clash with the built-in ones, and the rewrite of a rule's
// wildcards into named templates.
import type { RuleMatchConfig, StringMatcherConfig, StringMatcherTypeConfig } from "../../../platform/bindings";
import type { Rule } from "../../model";

const TEMPLATE_RE = /\{[A-Za-z_]\w*\}/;
const TEMPLATE_NAMES_RE = /\{([A-Za-z_]\w*)\}/g;

export function inferMatcherType(value: string): StringMatcherTypeConfig {
  if (TEMPLATE_RE.test(value)) return "template";
  if (value.includes("*")) return "wildcard";
  return "exact";
}

export function templateNames(value: string): string[] {
  return [...value.matchAll(TEMPLATE_NAMES_RE)].map((m) => m[1]!);
}

export interface VariableInfo {
  name: string;
  description: string;
}

export const BUILTIN_VARIABLES: readonly VariableInfo[] = [
  { name: "$host", description: "协议://域名[:端口]" },
  { name: "$protocol", description: "请求协议 (http/https)" },
  { name: "$domain", description: "请求域名" },
  { name: "$port", description: "请求端口" },
  { name: "$path", description: "仅 URL path" },
  { name: "$fullpath", description: "path + query" },
  { name: "$basepath", description: "匹配规则中非通配符的基础路径" },
];
const BUILTIN_NAMES = new Set(BUILTIN_VARIABLES.map((v) => v.name.slice(1)));

function countStars(value: string): number {
  let n = 0;
  for (const ch of value) if (ch === "*") n += 1;
  return n;
}

// The variables a match offers: one "$n" per "*" of wildcard host matchers
// (in list order) and then of a wildcard path matcher, and one "$name" per
// template name.
export function ruleVariables(match: RuleMatchConfig): VariableInfo[] {
  const out: VariableInfo[] = [];
  let n = 0;
  const hosts = match.domains ?? (match.domain ? [match.domain] : []);
  const wildcards = [
    ...hosts.filter((m) => m.type === "wildcard"),
    ...(match.path?.type === "wildcard" ? [match.path] : []),
  ];
  for (const matcher of wildcards) {
    for (let i = countStars(matcher.value); i > 0; i -= 1) {
      n += 1;
      out.push({ name: `$${n}`, description: "通配符捕获变量" });
    }
  }
  const seen = new Set<string>();
  const templates = [
    ...hosts.filter((m) => m.type === "template"),
    ...(match.path?.type === "template" ? [match.path] : []),
  ];
  for (const matcher of templates) {
    for (const name of templateNames(matcher.value)) {
      if (seen.has(name)) continue;
      seen.add(name);
      out.push({ name: `$${name}`, description: "命名模板变量" });
    }
  }
  return out;
}

// "$" tokens of a text that are neither built-in nor offered by the rule.
export function undefinedVariables(text: string, match: RuleMatchConfig): string[] {
  const known = new Set([...BUILTIN_VARIABLES, ...ruleVariables(match)].map((v) => v.name));
  const out: string[] = [];
  for (const m of text.matchAll(/\$\w+/g)) {
    if (!known.has(m[0]) && !out.includes(m[0])) out.push(m[0]);
  }
  return out;
}

export function builtinConflicts(match: RuleMatchConfig): string | null {
  const names = new Set<string>();
  const matchers = [...(match.domains ?? []), ...(match.path ? [match.path] : [])];
  for (const m of matchers) for (const name of templateNames(m.value)) if (BUILTIN_NAMES.has(name)) names.add(name);
  return names.size > 0 ? `命名变量与内置变量冲突: ${[...names].join(", ")}` : null;
}

export function templateMismatch(match: RuleMatchConfig): string | null {
  const sets = (match.domains ?? [])
    .filter((m) => m.type === "template")
    .map((m) => [...new Set(templateNames(m.value))].sort().join(","));
  return new Set(sets).size > 1 ? "命名模板变量不一致，建议保持一致" : null;
}

export function wildcardCount(match: RuleMatchConfig): number {
  let n = 0;
  for (const m of match.domains ?? []) if (m.type === "wildcard") n += countStars(m.value);
  if (match.path?.type === "wildcard") n += countStars(match.path.value);
  return n;
}

// Rewrites every "*" of wildcard host matchers and then of a wildcard path
// matcher into "{name}", and "$n" in map-remote targets and local paths into "$name".
export function applyTemplateNames(rule: Rule, names: readonly string[]): Rule {
  let index = 0;
  const rewrite = (m: StringMatcherConfig): StringMatcherConfig => {
    if (m.type !== "wildcard") return m;
    const value = m.value.replace(/\*/g, () => `{${names[index++] ?? `var${index}`}}`);
    return { type: "template", value };
  };
  const match: RuleMatchConfig = { ...rule.match };
  if (match.domains) match.domains = match.domains.map(rewrite);
  if (match.path) match.path = rewrite(match.path);
  const renumber = (text: string) =>
    text.replace(/\$(\d+)/g, (_, n: string) => (names[Number(n) - 1] ? `$${names[Number(n) - 1]}` : ""));
  const actions = rule.actions.map((action) => {
    if (action.type === "map_remote" && action.target) return { ...action, target: renumber(action.target) };
    if (action.type === "forward" && action.filePath) return { ...action, filePath: renumber(action.filePath) };
    return action;
  });
  return { ...rule, match, actions };
}
