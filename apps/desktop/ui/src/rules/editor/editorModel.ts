// The rule editor's logic without React: request addresses to and from a
// match, matcher types, variables, the defaults of new actions, validation of
// a working copy, action summaries and the keys a save changes.
import type {
  ModifyRequestOperationConfig,
  ModifyResponseOperationConfig,
  PortMatcherConfig,
  RuleMatchConfig,
  StringMatcherConfig,
  StringMatcherTypeConfig,
} from "../../platform/bindings";
import { actionStage, normalizeDnsActions, randomSuffix, sortActionsByWeight } from "../model";
import type { ActionOf, Rule, RuleAction, RuleActionType, Stage } from "../model";

// ---------------------------------------------------------------- matcher types and variables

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

// ---------------------------------------------------------------- host, port and header checks

const IPV4_RE = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

export function hostCheck(host: string): string | null {
  if (/\s/.test(host)) return "域名中不能包含空白字符";
  if (host.startsWith(".") || host.endsWith(".") || host.includes("..")) return "域名格式无效";
  const v4 = IPV4_RE.exec(host);
  if (v4) return v4.slice(1).every((part) => Number(part) <= 255) ? null : "域名格式无效";
  if (host.startsWith("[")) return /^\[[0-9A-Fa-f:.]+\]$/.test(host) ? null : "域名格式无效";
  for (const raw of host.split(".")) {
    const label = raw.replace(/\{[A-Za-z_]\w*\}/g, "a").replace(/\*/g, "a");
    if (!/^[A-Za-z0-9-]+$/.test(label) || label.startsWith("-") || label.endsWith("-")) return "域名格式无效";
  }
  return null;
}

const TOKEN_RE = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
export function isHttpToken(name: string): boolean {
  return TOKEN_RE.test(name);
}

function isPort(value: unknown): boolean {
  return typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= 65535;
}

export type PortParse = { port: PortMatcherConfig | null } | { error: string };

// The advanced port field: empty removes the port; "a-b" a range, "a,b" a list.
export function parsePortText(text: string): PortParse {
  const value = text.replace(/，/g, ",").trim();
  if (value === "") return { port: null };
  const num = (s: string) => (/^\d+$/.test(s.trim()) ? Number(s.trim()) : NaN);
  if (value.includes("-")) {
    const parts = value.split("-");
    if (parts.length !== 2) return { error: "端口范围格式无效" };
    const [a, b] = parts.map(num) as [number, number];
    if (!isPort(a) || !isPort(b) || a > b) return { error: "端口范围格式无效" };
    return { port: { type: "range", value: [a, b] } };
  }
  if (value.includes(",")) {
    const list = value.split(",").map(num);
    if (list.length === 0 || !list.every(isPort)) return { error: "端口列表格式无效" };
    return { port: { type: "list", value: list } };
  }
  const single = num(value);
  if (!isPort(single)) return { error: "端口格式无效" };
  return { port: { type: "single", value: single } };
}

export function portToText(port: PortMatcherConfig | null | undefined): string {
  if (!port) return "";
  const v = port.value;
  if (Array.isArray(v)) return port.type === "range" ? v.join("-") : v.join(", ");
  return String(v);
}

// ---------------------------------------------------------------- request addresses

export interface ParsedAddress {
  protocol: "http" | "https" | null;
  host: string;
  port: number | null;
  path: string | null;
  query: Record<string, StringMatcherConfig>;
}

export function splitAddressInput(text: string): string[] {
  const out: string[] = [];
  for (const part of text.split(/[\n,，;；]/)) {
    const value = part.trim();
    if (value !== "" && !out.includes(value)) out.push(value);
  }
  return out;
}

function decode(text: string): string {
  try {
    return decodeURIComponent(text.replace(/\+/g, " "));
  } catch {
    return text;
  }
}

export function parseAddress(candidate: string): ParsedAddress | null {
  let text = candidate;
  const hash = text.indexOf("#");
  if (hash >= 0) text = text.slice(0, hash);
  if (text === "" || /\s/.test(text)) return null;
  let protocol: ParsedAddress["protocol"] = null;
  const scheme = /^([A-Za-z][A-Za-z0-9+.-]*):\/\//.exec(text);
  if (scheme) {
    const name = scheme[1]!.toLowerCase();
    if (name !== "http" && name !== "https") return null;
    protocol = name;
    text = text.slice(scheme[0].length);
  }
  const end = text.search(/[/?]/);
  const authority = end < 0 ? text : text.slice(0, end);
  let rest = end < 0 ? "" : text.slice(end);
  let host = authority;
  let port: number | null = null;
  const portMatch = authority.startsWith("[")
    ? /^(\[[^\]]*\])(?::(.*))?$/.exec(authority)
    : /^([^:]*)(?::(.*))?$/.exec(authority);
  if (!portMatch) return null;
  host = portMatch[1]!;
  if (portMatch[2] !== undefined) {
    if (!/^\d+$/.test(portMatch[2])) return null;
    port = Number(portMatch[2]);
    if (!isPort(port)) return null;
  }
  if (host === "" || hostCheck(host) !== null) return null;
  let queryText = "";
  const q = rest.indexOf("?");
  if (q >= 0) {
    queryText = rest.slice(q + 1);
    rest = rest.slice(0, q);
  }
  let path: string | null = rest === "" || rest === "/" ? null : rest;
  if (path !== null && !path.startsWith("/")) path = `/${path}`;
  const query: Record<string, StringMatcherConfig> = {};
  for (const part of queryText.split("&")) {
    if (part === "") continue;
    const eq = part.indexOf("=");
    const key = decode(eq < 0 ? part : part.slice(0, eq));
    if (key.trim() === "") return null;
    if (eq < 0) query[key] = { type: "exists", value: "" };
    else {
      const value = decode(part.slice(eq + 1));
      query[key] = { type: inferMatcherType(value), value };
    }
  }
  return { protocol, host, port, path, query };
}

function queryText(query: Record<string, StringMatcherConfig> | null | undefined): string {
  if (!query) return "";
  return Object.keys(query)
    .sort()
    .filter((key) => query[key]!.type !== "regex")
    .map((key) => (query[key]!.type === "exists" ? key : `${key}=${query[key]!.value}`))
    .join("&");
}

// The match's request addresses as URLs, and what cannot be shown in them.
export function matchToUrls(match: RuleMatchConfig): { urls: string[]; hidden: string[] } {
  const hosts = match.domains ?? (match.domain ? [match.domain] : []);
  const protocol = match.originProtocol && match.originProtocol !== "all" ? `${match.originProtocol}://` : "";
  const port =
    match.port && match.port.type === "single" && !Array.isArray(match.port.value) ? `:${match.port.value}` : "";
  const path = match.path?.value ?? "";
  const query = queryText(match.query);
  const urls = hosts.map((h) => `${protocol}${h.value}${port}${path}${query ? `?${query}` : ""}`);
  const hidden: string[] = [];
  if (match.port && match.port.type !== "single") hidden.push("端口范围/列表");
  if (match.query && Object.values(match.query).some((m) => m.type === "regex")) hidden.push("正则 Query 条件");
  return { urls, hidden };
}

export interface AddressInputResult {
  urls: string[];
  error: string | null;
}

// Candidates of the input, valid ones appended (or replacing the edited row),
// invalid ones reported.
export function addAddresses(current: readonly string[], input: string, editing: number | null): AddressInputResult {
  const candidates = splitAddressInput(input);
  if (candidates.length === 0) return { urls: [...current], error: "请输入请求地址" };
  if (editing !== null && candidates.length > 1) return { urls: [...current], error: "编辑时一次只能保存一个请求地址" };
  const valid: string[] = [];
  const invalid: string[] = [];
  for (const candidate of candidates) (parseAddress(candidate) ? valid : invalid).push(candidate);
  let error: string | null = null;
  if (invalid.length > 0) {
    error = `已过滤 ${invalid.length} 个无效请求地址：${invalid.join("、")}`;
    if (valid.length === 0) error = candidates.length === 1 ? "请输入有效的请求地址" : `未添加任何请求地址，${error}`;
  }
  const next = [...current];
  if (editing !== null && valid.length === 1) next[editing] = valid[0]!;
  else next.push(...valid);
  return { urls: [...new Set(next)], error };
}

function sameQuery(a: Record<string, StringMatcherConfig>, b: Record<string, StringMatcherConfig>): boolean {
  return (
    JSON.stringify(
      Object.keys(a)
        .sort()
        .map((k) => [k, a[k]]),
    ) ===
    JSON.stringify(
      Object.keys(b)
        .sort()
        .map((k) => [k, b[k]]),
    )
  );
}

export const INCONSISTENT_URLS = "多个 URL 的协议、端口、路径或 Query 不一致，请拆成多条规则";

// The whole address list as one match; the keys the addresses do not carry stay.
export function applyAddresses(
  match: RuleMatchConfig,
  urls: readonly string[],
): { match: RuleMatchConfig } | { error: string } {
  const parsed = urls.map(parseAddress);
  if (parsed.some((p) => p === null)) return { error: "请输入有效的请求地址" };
  const list = parsed as ParsedAddress[];
  const next: RuleMatchConfig = { ...match };
  delete next.domain;
  if (list.length === 0) {
    delete next.domains;
    delete next.originProtocol;
    delete next.path;
    if (next.port?.type === "single") delete next.port;
    if (next.query) {
      const kept = Object.fromEntries(Object.entries(next.query).filter(([, m]) => m.type === "regex"));
      if (Object.keys(kept).length > 0) next.query = kept;
      else delete next.query;
    }
    return { match: next };
  }
  const first = list[0]!;
  for (const p of list.slice(1)) {
    if (
      p.protocol !== first.protocol ||
      p.port !== first.port ||
      p.path !== first.path ||
      !sameQuery(p.query, first.query)
    ) {
      return { error: INCONSISTENT_URLS };
    }
  }
  const hosts = [...new Set(list.map((p) => p.host))];
  next.domains = hosts.map((host) => ({ type: inferMatcherType(host), value: host }));
  if (first.protocol) next.originProtocol = first.protocol;
  else delete next.originProtocol;
  if (first.port !== null) next.port = { type: "single", value: first.port };
  else if (next.port?.type === "single") delete next.port;
  if (first.path !== null) next.path = { type: inferMatcherType(first.path), value: first.path };
  else delete next.path;
  const regex = next.query ? Object.fromEntries(Object.entries(next.query).filter(([, m]) => m.type === "regex")) : {};
  const query = { ...first.query, ...regex };
  if (Object.keys(query).length > 0) next.query = query;
  else delete next.query;
  return { match: next };
}

export function wildcardCount(match: RuleMatchConfig): number {
  let n = 0;
  for (const m of match.domains ?? []) if (m.type === "wildcard") n += countStars(m.value);
  if (match.path?.type === "wildcard") n += countStars(match.path.value);
  return n;
}

// Counts the non-empty match keys.
export function configuredCount(match: RuleMatchConfig): number {
  let n = 0;
  for (const value of Object.values(match)) {
    if (value === null || value === undefined) continue;
    if (Array.isArray(value) && value.length === 0) continue;
    if (typeof value === "object" && !Array.isArray(value) && Object.keys(value).length === 0) continue;
    n += 1;
  }
  return n;
}

export function hiddenAdvancedCount(match: RuleMatchConfig): number {
  let n = 0;
  if (match.method) n += 1;
  if (match.headers && Object.keys(match.headers).length > 0) n += 1;
  if (match.port && match.port.type !== "single") n += 1;
  if (match.query && Object.values(match.query).some((m) => m.type === "regex")) n += 1;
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

// ---------------------------------------------------------------- actions

export const ACTION_INFO: Record<string, { label: string; description: string }> = {
  map_remote: { label: "MapRemote", description: "将请求转发到远程服务" },
  forward: { label: "MapLocal", description: "映射本地文件/目录或直接返回内容" },
  reject: { label: "拒绝", description: "拒绝请求并返回指定状态码" },
  dns_resolve: { label: "DNS解析", description: "覆盖DNS解析结果" },
  select_upstream_proxy: { label: "Upstream Proxy", description: "为命中的请求单独指定上游代理出口" },
  modify_request: { label: "修改请求", description: "按动作列表改写请求的 Method、URL、Headers 与 Body" },
  delay_request: { label: "Delay Request", description: "在发送请求前增加延迟" },
  rate_limit: { label: "速率限制", description: "限制请求或响应的传输速率" },
  breakpoint: { label: "断点", description: "在请求前/响应前暂停并允许交互修改" },
  modify_response: { label: "修改响应", description: "按动作列表改写响应的状态码、Headers 与 Body" },
  delay_response: { label: "Delay Response", description: "在返回响应前添加延迟" },
};

export const STAGE_TYPES: Record<Exclude<Stage, "resolve">, RuleActionType[]> = {
  request: ["dns_resolve", "select_upstream_proxy", "modify_request", "delay_request", "rate_limit", "breakpoint"],
  response: ["modify_response", "delay_response", "rate_limit", "breakpoint"],
};

export function newActionId(now: number = Date.now()): string {
  return `action_${now}_${randomSuffix()}`;
}

// A new action of a type with its defaults; `stage` decides the direction of
// a rate limit and a breakpoint ("both" when made outside the editor).
export function newAction(type: RuleActionType, stage: Stage | null, now: number = Date.now()): RuleAction {
  const base = { id: newActionId(now), enabled: true };
  switch (type) {
    case "forward":
      return { type, ...base, subType: "local_file", filePath: "" };
    case "map_remote":
      return { type, ...base, target: "", followRedirects: true, timeoutMs: 10000, protocol: "follow" };
    case "modify_request":
      return { type, ...base, operations: [] };
    case "modify_response":
      return { type, ...base, operations: [] };
    case "reject":
      return { type, ...base, mode: "response", status: 403, reason: "Forbidden" };
    case "rate_limit":
      return stage === "response"
        ? { type, ...base, mode: "throttle", responseSpeed: { max: 1000, burst: 2000 } }
        : { type, ...base, mode: "throttle", requestSpeed: { max: 1000, burst: 2000 } };
    case "delay_request":
      return { type, ...base, delayMs: 500 };
    case "delay_response":
      return { type, ...base, delayMs: 500 };
    case "select_upstream_proxy":
      return { type, ...base, proxyType: "Http", host: "", port: 8080, tlsInsecure: false };
    case "dns_resolve":
      return { type, ...base, mode: "default" };
    case "breakpoint":
      return {
        type,
        ...base,
        mode: stage === "response" ? "response" : stage === "request" ? "request" : "both",
        timeoutSec: 60,
        condition: { logic: "and", conditions: [] },
      };
  }
}

export const MULTIPLE_RESOLVE = "检测到多个 Resolve，已自动保留最后一个。";

// Sorted by weight, with only the last Resolve action kept.
export function normalizePipeline(actions: readonly RuleAction[]): { actions: RuleAction[]; droppedResolve: boolean } {
  const sorted = sortActionsByWeight(actions);
  const resolve = sorted.filter((a) => actionStage(a) === "resolve");
  if (resolve.length <= 1) return { actions: sorted, droppedResolve: false };
  const keep = resolve[resolve.length - 1];
  return { actions: sorted.filter((a) => actionStage(a) !== "resolve" || a === keep), droppedResolve: true };
}

export function clampBreakpointTimeout(text: string): number {
  const n = Number(text);
  if (text.trim() === "" || !Number.isFinite(n)) return 60;
  return Math.min(120, Math.max(30, Math.round(n)));
}

export function clampPort(text: string): number {
  const n = Math.round(Number(text));
  if (!Number.isFinite(n) || text.trim() === "") return 1;
  return Math.min(65535, Math.max(1, n));
}

export const REQUEST_OPERATION_ORDER = [
  "rewrite_request_target",
  "set_request_headers",
  "remove_request_headers",
  "rename_request_headers",
  "replace_request_body",
  "patch_json_request_body",
  "text_replace_request_body",
] as const;
export const RESPONSE_OPERATION_ORDER = [
  "rewrite_response_status",
  "set_response_headers",
  "remove_response_headers",
  "rename_response_headers",
  "replace_response_body",
  "patch_json_response_body",
  "text_replace_response_body",
] as const;

export const OPERATION_LABELS: Record<string, string> = {
  rewrite_request_target: "Rewrite Method / Path",
  set_request_headers: "Set Headers",
  remove_request_headers: "Remove Headers",
  rename_request_headers: "Rename Headers",
  replace_request_body: "Replace Request Body",
  patch_json_request_body: "Patch JSON Request Body",
  text_replace_request_body: "Text Replace Request Body",
  rewrite_response_status: "Rewrite StatusCode / Message",
  set_response_headers: "Set Headers",
  remove_response_headers: "Remove Headers",
  rename_response_headers: "Rename Headers",
  replace_response_body: "Replace Response Body",
  patch_json_response_body: "Patch JSON Response Body",
  text_replace_response_body: "Text Replace Response Body",
};

type AnyOperation = ModifyRequestOperationConfig | ModifyResponseOperationConfig;

export function newOperation(type: string): AnyOperation {
  if (type.startsWith("rewrite_")) return { type } as AnyOperation;
  if (type.startsWith("set_")) return { type, entries: [{ key: "", value: "" }] } as AnyOperation;
  if (type.startsWith("remove_")) return { type, keys: [] } as unknown as AnyOperation;
  if (type.startsWith("rename_")) return { type, entries: [{ oldKey: "", newKey: "" }] } as AnyOperation;
  if (type.startsWith("replace_"))
    return { type, bodyType: "json", content: "", contentType: "application/json" } as AnyOperation;
  if (type.startsWith("patch_json_"))
    return { type, operations: [{ op: "set", path: "$.", value: "" }] } as AnyOperation;
  return { type, find: "", replace: "", replaceAll: true } as AnyOperation;
}

export function sortOperations<T extends AnyOperation>(operations: readonly T[]): T[] {
  const order = (t: string) => {
    const i = (REQUEST_OPERATION_ORDER as readonly string[]).indexOf(t);
    return i >= 0 ? i : (RESPONSE_OPERATION_ORDER as readonly string[]).indexOf(t);
  };
  return [...operations].sort((a, b) => order(a.type) - order(b.type));
}

function delayText(delay: number | { min: number; max: number } | undefined): string {
  if (delay === undefined) return "0";
  return typeof delay === "number" ? String(delay) : `${delay.min}-${delay.max}`;
}

export function actionSummary(action: RuleAction): string {
  switch (action.type) {
    case "map_remote":
      return action.target?.trim() || "未配置远程目标";
    case "forward":
      if (action.subType === "content") return action.content ? "静态内容已配置" : "未配置静态内容";
      return action.filePath?.trim() || (action.subType === "local_dir" ? "未配置本地目录" : "未配置本地文件");
    case "modify_request":
    case "modify_response": {
      const ops = action.operations ?? [];
      return ops.length > 0 ? ops.map((op) => OPERATION_LABELS[op.type] ?? op.type).join(" / ") : "尚未添加修改动作";
    }
    case "select_upstream_proxy": {
      const scheme = action.proxyType === "Socks5" ? "SOCKS5" : action.proxyType.toUpperCase();
      return `${scheme}://${action.host || "未配置主机"}:${action.port || 0}`;
    }
    case "delay_request":
      return `延迟 ${delayText(action.delayMs)}ms 后发送`;
    case "delay_response":
      return `延迟 ${delayText(action.delayMs)}ms`;
    case "reject":
      return `返回 ${action.status}${action.reason ? ` · ${action.reason}` : ""}`;
    case "rate_limit": {
      if (action.mode === "offline")
        return actionStage(action) === "response" ? "模拟响应离线，中断响应传输" : "模拟请求离线，直接终止出站请求";
      const parts: string[] = [];
      if (action.requestSpeed) parts.push(`请求 ${action.requestSpeed.max}kbps`);
      if (action.responseSpeed) parts.push(`响应 ${action.responseSpeed.max}kbps`);
      return parts.length > 0 ? parts.join(" · ") : "未配置限速";
    }
    case "breakpoint":
      return `阶段 ${action.mode ?? "both"} · 超时 ${action.timeoutSec ?? 60}s`;
    case "dns_resolve":
      return action.mode === "custom" ? `强制解析到 ${action.ip || "未设置 IP"}` : "使用默认 DNS 解析顺序";
  }
}

export function actionHint(action: RuleAction): string | null {
  switch (action.type) {
    case "forward":
      return "MapLocal 会直接生成本地响应，但仍可进入后续响应阶段。";
    case "select_upstream_proxy":
      return action.auth ? "当前代理会携带用户名密码认证。" : null;
    case "rate_limit":
      if (action.requestSpeed && action.responseSpeed)
        return "当前限速动作同时配置了请求与响应方向，建议拆分为两个阶段动作。";
      if (action.mode === "offline")
        return actionStage(action) === "response"
          ? "当前模式会在响应阶段中断传输。"
          : "当前模式会直接返回 503，不会继续发送到上游。";
      return null;
    case "breakpoint":
      return (action.mode ?? "both") === "both" ? "当前断点同时作用于请求与响应，建议拆分为两个阶段动作。" : null;
    default:
      return null;
  }
}

// ---------------------------------------------------------------- validation

const RULE_ID_RE = /^[a-z0-9._-]+$/;

function regexError(pattern: string): string | null {
  try {
    new RegExp(pattern);
    return null;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}

function matcherValueErrors(prefix: string, m: StringMatcherConfig, emptyText: string): string[] {
  if (m.type !== "exists" && m.value === "") return [`${prefix}${emptyText}`];
  if (m.type === "regex") {
    const error = regexError(m.value);
    if (error !== null) return [`${prefix}正则表达式无效: ${error}`];
  }
  return [];
}

function isJsonMime(mime: string | null | undefined): boolean {
  const value = (mime ?? "").trim().toLowerCase();
  return value === "" || value.includes("json");
}

function jsonError(text: string): string | null {
  try {
    JSON.parse(text);
    return null;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}

function statusOk(value: unknown, min: number, max: number): boolean {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;
}

function delayErrors(action: ActionOf<"delay_request"> | ActionOf<"delay_response">): string[] {
  const word = action.type === "delay_request" ? "请求" : "响应";
  const bad = (n: number) => typeof n !== "number" || !Number.isFinite(n) || n < 0;
  const d = action.delayMs;
  if (typeof d === "number") return bad(d) ? [`${word}延迟不能小于 0`] : [];
  if (bad(d.min) || bad(d.max)) return [`${word}延迟不能小于 0`];
  return d.min > d.max ? [`${word}延迟最小值不能大于最大值`] : [];
}

function headerNameError(name: string): string | null {
  if (name === "") return "Header 名称不能为空";
  return isHttpToken(name) ? null : "Header 名称格式无效";
}

function actionErrors(action: RuleAction, match: RuleMatchConfig): string[] {
  const out: string[] = [];
  const vars = (text: string | null | undefined) => {
    const unknown = undefinedVariables(text ?? "", match);
    if (unknown.length > 0) out.push(`未定义变量: ${unknown.join(", ")}`);
  };
  switch (action.type) {
    case "map_remote":
      if (!action.target?.trim()) out.push("目标地址不能为空");
      else vars(action.target);
      if (typeof action.timeoutMs === "number" && action.timeoutMs < 0) out.push("超时时间不能小于 0");
      break;
    case "forward": {
      if (action.subType === "local_file" && !action.filePath?.trim()) out.push("文件路径不能为空");
      else if (action.subType === "local_dir" && !action.filePath?.trim()) out.push("目录路径不能为空");
      else if (action.subType === "local_file" || action.subType === "local_dir") vars(action.filePath);
      if (action.subType === "content") {
        if (!action.content) out.push("静态内容不能为空");
        else if (isJsonMime(action.mimeType)) {
          const error = jsonError(action.content);
          if (error !== null) out.push(`静态内容不是有效的 JSON: ${error}`);
        }
      }
      for (const name of Object.keys(action.headers ?? {})) {
        const error = headerNameError(name);
        if (error) out.push(error);
      }
      if (action.statusCode !== null && action.statusCode !== undefined && !statusOk(action.statusCode, 100, 599))
        out.push("状态码必须在 100 到 599 之间");
      if (
        action.missingStatusCode !== null &&
        action.missingStatusCode !== undefined &&
        !statusOk(action.missingStatusCode, 100, 599)
      )
        out.push("缺省状态码必须在 100 到 599 之间");
      break;
    }
    case "reject":
      if ((action.mode ?? "response") === "response" && !statusOk(action.status, 400, 599))
        out.push("拒绝响应状态码必须在 400 到 599 之间");
      break;
    case "select_upstream_proxy": {
      if (!action.host.trim()) out.push("上游代理主机不能为空");
      else {
        const error = hostCheck(action.host.trim());
        if (error) out.push(error);
      }
      if (!isPort(action.port)) out.push("端口必须在 1 到 65535 之间");
      break;
    }
    case "delay_request":
    case "delay_response":
      out.push(...delayErrors(action));
      break;
    case "rate_limit":
      for (const [speed, word] of [
        [action.requestSpeed, "请求"],
        [action.responseSpeed, "响应"],
      ] as const) {
        if (!speed) continue;
        if (!(speed.max > 0)) out.push(`${word}限速最大速率必须大于 0`);
        if (typeof speed.burst === "number" && speed.burst < 0) out.push(`${word}限速突发速率不能小于 0`);
      }
      break;
    case "breakpoint":
      if (
        action.timeoutSec !== null &&
        action.timeoutSec !== undefined &&
        !(action.timeoutSec >= 30 && action.timeoutSec <= 120)
      )
        out.push("断点超时必须在 30 到 120 秒之间");
      break;
    case "modify_request":
    case "modify_response":
      for (const op of action.operations ?? []) {
        if ("entries" in op && (op.type === "set_request_headers" || op.type === "set_response_headers")) {
          for (const entry of op.entries) {
            const error = headerNameError(entry.key);
            if (error) out.push(error);
          }
        }
        if (op.type === "rewrite_request_target" && op.url) {
          if (!op.url.startsWith("/") && !op.url.startsWith("?") && !/^https?:\/\//i.test(op.url))
            out.push("路径必须以 / 开头");
          // The proxy puts the text in as it is: a variable would reach the origin verbatim.
          const tokens = [...new Set(op.url.match(/\$\w+/g) ?? [])];
          if (tokens.length > 0) out.push(`路径改写不支持变量: ${tokens.join(", ")}`);
        }
        if (
          op.type === "rewrite_response_status" &&
          op.statusCode !== null &&
          op.statusCode !== undefined &&
          !statusOk(op.statusCode, 100, 599)
        )
          out.push("状态码必须在 100 到 599 之间");
        if (
          (op.type === "replace_request_body" || op.type === "replace_response_body") &&
          op.bodyType === "json" &&
          op.content.trim() !== ""
        ) {
          const error = jsonError(op.content);
          if (error !== null) out.push(`Body 不是有效的 JSON: ${error}`);
        }
        if ((op.type === "text_replace_request_body" || op.type === "text_replace_response_body") && op.useRegex) {
          const error = regexError(op.find);
          if (error !== null) out.push(`正则表达式无效: ${error}`);
        }
      }
      break;
  }
  return out;
}

// Every problem of a working copy, in the order the editor reports them.
export function validateRuleDraft(draft: Rule, rules: readonly Rule[], storedId: string = draft.id): string[] {
  const out: string[] = [];
  const id = draft.id;
  if (id.trim() === "") out.push("规则 ID 不能为空");
  else if (!RULE_ID_RE.test(id)) out.push("规则 ID 仅支持小写字母、数字、点、下划线和中划线");
  else if (rules.some((r) => r.id === id && r.id !== storedId)) out.push(`规则 ID "${id}" 已存在`);

  const match = draft.match;
  const conflict = builtinConflicts(match);
  if (conflict) out.push(conflict);

  const hosts = match.domains ?? (match.domain ? [match.domain] : []);
  hosts.forEach((m, i) => {
    const prefix = `请求地址 ${i + 1}: `;
    if (m.type !== "exists" && m.value === "") out.push(`${prefix}域名不能为空`);
    else if (m.type === "regex") out.push(...matcherValueErrors(prefix, m, "域名不能为空"));
    else if (m.type !== "exists") {
      const error = hostCheck(m.value);
      if (error) out.push(prefix + error);
    }
  });

  if (match.path) {
    const p = match.path;
    if (p.type !== "exists") {
      if (p.value === "") out.push("路径: 路径不能为空");
      else if (p.type === "regex") out.push(...matcherValueErrors("路径: ", p, "路径不能为空"));
      else if (!p.value.startsWith("/")) out.push("路径: 路径必须以 / 开头");
      else if (/\s/.test(p.value)) out.push("路径: 路径中不能包含空白字符");
    }
  }

  if (match.port) {
    const v = match.port.value;
    if (match.port.type === "range" && Array.isArray(v)) {
      if (!isPort(v[0])) out.push("端口: 起始端口必须在 1 到 65535 之间");
      if (!isPort(v[1])) out.push("端口: 结束端口必须在 1 到 65535 之间");
      if (isPort(v[0]) && isPort(v[1]) && v[0]! > v[1]!) out.push("端口: 端口范围的起始值不能大于结束值");
    } else if (Array.isArray(v)) {
      if (v.length === 0) out.push("端口: 端口列表不能为空");
      else if (!v.every(isPort)) out.push("端口: 端口必须在 1 到 65535 之间");
    } else if (!isPort(v)) out.push("端口: 端口必须在 1 到 65535 之间");
  }

  if (match.method) {
    const v = match.method.value;
    const list = Array.isArray(v) ? v : [v];
    if (list.length === 0 || list.some((m) => m.trim() === "")) out.push("HTTP 方法不能为空");
  }

  for (const [key, m] of Object.entries(match.query ?? {})) {
    const prefix = `Query ${key || "(空)"}: `;
    if (key === "") out.push(`${prefix}Query 参数名不能为空`);
    else if (/[&=]/.test(key)) out.push(`${prefix}Query 参数名不能包含 & 或 =`);
    out.push(...matcherValueErrors(prefix, m, "Query 值不能为空"));
  }

  for (const [key, m] of Object.entries(match.headers ?? {})) {
    const prefix = `Header ${key || "(空)"}: `;
    const error = headerNameError(key);
    if (error) out.push(prefix + error);
    out.push(...matcherValueErrors(prefix, m, "Header 值不能为空"));
  }

  draft.actions.forEach((action, i) => {
    for (const message of actionErrors(action, match)) out.push(`动作 ${i + 1}: ${message}`);
  });
  return out;
}

// ---------------------------------------------------------------- saving

// The top-level keys whose JSON differs; the actions compared after DNS normalisation.
export function changedKeys(draft: Rule, stored: Rule): Partial<Rule> {
  const out: Partial<Rule> = {};
  const keys = new Set([...Object.keys(draft), ...Object.keys(stored)]) as Set<keyof Rule>;
  for (const key of keys) {
    const a = key === "actions" ? normalizeDnsActions(draft.actions) : draft[key];
    const b = key === "actions" ? normalizeDnsActions(stored.actions) : stored[key];
    if (JSON.stringify(a) !== JSON.stringify(b)) (out as Record<string, unknown>)[key] = a;
  }
  return out;
}

// Deep comparison; the actions in the order a save gives them.
export function isDirty(draft: Rule, stored: Rule): boolean {
  const form = (rule: Rule) =>
    sortKeysDeep({ ...rule, actions: sortActionsByWeight(normalizeDnsActions(rule.actions)) });
  return JSON.stringify(form(draft)) !== JSON.stringify(form(stored));
}

function sortKeysDeep(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sortKeysDeep);
  if (value && typeof value === "object") {
    return Object.fromEntries(
      Object.keys(value)
        .filter((k) => (value as Record<string, unknown>)[k] !== undefined)
        .sort()
        .map((k) => [k, sortKeysDeep((value as Record<string, unknown>)[k])]),
    );
  }
  return value;
}

export const DRAFT_PREFIX = "vantrel_draft_rule_";

export function readDraft(id: string): Rule | null {
  let text: string | null = null;
  try {
    text = localStorage.getItem(DRAFT_PREFIX + id);
  } catch {
    return null;
  }
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as Rule;
    if (
      value &&
      typeof value === "object" &&
      typeof value.id === "string" &&
      Array.isArray(value.actions) &&
      value.match &&
      typeof value.match === "object"
    )
      return value;
  } catch {
    // falls through: a copy that does not parse is removed
  }
  removeDraft(id);
  return null;
}

// The copy kept in local storage holds no upstream proxy password: local
// storage is a plain file of the web view's profile.
export function draftForStorage(draft: Rule): Rule {
  if (!draft.actions.some((a) => a.type === "select_upstream_proxy" && a.auth)) return draft;
  return {
    ...draft,
    actions: draft.actions.map((a) =>
      a.type === "select_upstream_proxy" && a.auth ? { ...a, auth: { ...a.auth, password: "" } } : a,
    ),
  };
}

// A restored copy takes the passwords of the stored rule's same actions.
export function withStoredSecrets(draft: Rule, stored: Rule): Rule {
  const passwords = new Map<string, string>();
  for (const a of stored.actions)
    if (a.type === "select_upstream_proxy" && a.auth && a.id) passwords.set(a.id, a.auth.password);
  if (passwords.size === 0) return draft;
  return {
    ...draft,
    actions: draft.actions.map((a) =>
      a.type === "select_upstream_proxy" && a.auth && a.auth.password === "" && a.id && passwords.has(a.id)
        ? { ...a, auth: { ...a.auth, password: passwords.get(a.id)! } }
        : a,
    ),
  };
}

export function writeDraft(id: string, draft: Rule): void {
  try {
    localStorage.setItem(DRAFT_PREFIX + id, JSON.stringify(draftForStorage(draft)));
  } catch (error) {
    console.error("保存草稿失败", error);
  }
}

export function removeDraft(id: string): void {
  try {
    localStorage.removeItem(DRAFT_PREFIX + id);
  } catch {
    // nothing stored to remove
  }
}
