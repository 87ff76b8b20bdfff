// Request addresses: a typed URL read into a protocol, host, port, path and
// query; a match shown back as URLs; an address list turned into one match;
// and the counts of what a match configures or hides from the simple mode.
import type { RuleMatchConfig, StringMatcherConfig } from "../../../platform/bindings";
import { hostCheck, isPort } from "./checks";
import { inferMatcherType } from "./matchers";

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
