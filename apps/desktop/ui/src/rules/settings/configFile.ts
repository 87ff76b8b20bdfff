// Reading and writing "proxy_rules.json", the whole rule configuration. A file
// is checked whole before anything is sent, so a bad one changes nothing.
import type { RateLimitStoreConfig } from "../../platform/bindings";
import { normalizeDnsConfigs } from "../dnsConfigs";
import { fromBackend, toBackend } from "../model";
import type { Rule, RuleAction } from "../model";
import type { RulesDocument, RulesSettings } from "../rulesStore";
import { validateRuleDraft } from "../editor/model/validation";

export const EXPORT_FILE_NAME = "proxy_rules.json";
export const INVALID_FORMAT = "无效的配置文件格式";
export const PARSE_FAILED = "配置文件解析失败";

// A file of more rules than this is refused: the list stays usable and the
// whole list fits one command message.
export const MAX_IMPORT_RULES = 5000;
// The interface server takes messages of up to 8 MiB; the rule list is sent
// in one of them.
export const MAX_IMPORT_BYTES = 7 * 1024 * 1024;

const ACTION_TYPES = new Set<string>([
  "forward",
  "map_remote",
  "modify_request",
  "modify_response",
  "reject",
  "rate_limit",
  "delay_request",
  "delay_response",
  "select_upstream_proxy",
  "dns_resolve",
  "breakpoint",
]);

export class ImportError extends Error {}

// The backend puts its own definition of its built-in rule in place of the
// file's, so that one is not the editor's to check.
const BUILTIN_RULE_ID = "builtin-kelvoran-local";

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function optional(value: unknown, check: (v: unknown) => boolean): boolean {
  return value === undefined || value === null || check(value);
}

function ruleProblem(raw: unknown): string | null {
  if (!isRecord(raw)) return "不是对象";
  if (typeof raw.id !== "string" || raw.id.trim() === "") return "缺少 id";
  if (!optional(raw.description, (v) => typeof v === "string")) return "的 description 不是文本";
  if (!optional(raw.enabled, (v) => typeof v === "boolean")) return "的 enabled 不是布尔值";
  if (!optional(raw.match, isRecord)) return "的 match 不是对象";
  if (!optional(raw.actions, Array.isArray)) return "的 actions 不是数组";
  for (const action of (raw.actions as unknown[] | undefined) ?? []) {
    if (!isRecord(action) || typeof action.type !== "string" || !ACTION_TYPES.has(action.type)) return "含有未知的动作";
  }
  return null;
}

function readRule(raw: Record<string, unknown>): Rule {
  const rule: Rule = {
    ...(raw as unknown as Rule),
    description: typeof raw.description === "string" ? raw.description : "",
    enabled: typeof raw.enabled === "boolean" ? raw.enabled : true,
    match: isRecord(raw.match) ? (raw.match as Rule["match"]) : {},
    actions: Array.isArray(raw.actions) ? (raw.actions as RuleAction[]) : [],
  };
  // Through the wire form and back: a file written in either form (a lone
  // `domain`, a `forward` to a service) reads as the interface keeps rules.
  return fromBackend(toBackend(rule));
}

// The document of an imported file's text, or an ImportError saying why not.
export function parseRulesDocument(text: string): RulesDocument {
  if (text.length > MAX_IMPORT_BYTES)
    throw new ImportError(`配置文件过大（最大 ${MAX_IMPORT_BYTES / 1024 / 1024} MB）`);
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch (error) {
    throw new ImportError(error instanceof Error && error.message ? `${PARSE_FAILED}：${error.message}` : PARSE_FAILED);
  }
  if (
    !isRecord(raw) ||
    raw.version === undefined ||
    raw.version === null ||
    raw.version === "" ||
    !Array.isArray(raw.rules)
  ) {
    throw new ImportError(INVALID_FORMAT);
  }
  if (raw.rules.length > MAX_IMPORT_RULES) {
    throw new ImportError(`规则过多：文件中有 ${raw.rules.length} 条，最多 ${MAX_IMPORT_RULES} 条`);
  }
  if (!optional(raw.dnsConfigs, isRecord) || !optional(raw.rateLimits, isRecord) || !optional(raw.settings, isRecord)) {
    throw new ImportError(INVALID_FORMAT);
  }
  const seen = new Set<string>();
  const rules: Rule[] = [];
  raw.rules.forEach((item, index) => {
    const problem = ruleProblem(item);
    if (problem !== null) throw new ImportError(`${INVALID_FORMAT}：第 ${index + 1} 条规则${problem}`);
    const rule = readRule(item as Record<string, unknown>);
    if (seen.has(rule.id)) throw new ImportError(`${INVALID_FORMAT}：规则 id 重复（${rule.id}）`);
    // A rule the editor could never save is not taken in either.
    const problems = rule.id === BUILTIN_RULE_ID ? [] : validateRuleDraft(rule, []);
    if (problems.length > 0) throw new ImportError(`第 ${index + 1} 条规则 "${rule.id}" 无法导入：${problems[0]}`);
    seen.add(rule.id);
    rules.push(rule);
  });
  const settings = isRecord(raw.settings) ? raw.settings : {};
  const rateLimits = isRecord(raw.rateLimits)
    ? (raw.rateLimits as RateLimitStoreConfig)
    : { requestSpeed: null, responseSpeed: null };
  const readSettings: RulesSettings = {
    enableLogging: typeof settings.enableLogging === "boolean" ? settings.enableLogging : true,
  };
  return {
    version: String(raw.version),
    dnsConfigs: normalizeDnsConfigs(raw.dnsConfigs),
    rateLimits,
    settings: readSettings,
    rules,
  };
}

export function exportText(document: RulesDocument): string {
  return JSON.stringify(document, null, 2);
}

// The read-only summary of the settings section.
export function configPreview(document: RulesDocument): Record<string, unknown> {
  return {
    version: "1.0",
    dns_configs: {
      default_environment: document.dnsConfigs.defaultEnvironment,
      environments_count: Object.keys(document.dnsConfigs.environments).length,
      global_hosts_count: Object.keys(document.dnsConfigs.globalHosts).length,
    },
    rate_limits: document.rateLimits,
    rules_count: document.rules.length,
    rules_summary: document.rules.map((rule) => ({ id: rule.id, enabled: rule.enabled, actions: rule.actions.length })),
  };
}

export interface ConfigStats {
  rules: number;
  enabled: number;
  environments: number;
  actions: number;
}

export function configStats(document: RulesDocument): ConfigStats {
  return {
    rules: document.rules.length,
    enabled: document.rules.filter((rule) => rule.enabled).length,
    environments: Object.keys(document.dnsConfigs.environments).length,
    actions: document.rules.reduce((sum, rule) => sum + rule.actions.length, 0),
  };
}
