// The bypass, upstream-proxy and DNS panels' pure logic: entry texts and
// their pattern kinds, the wire forms, and the port check.
import type {
  BypassListMode,
  BypassMode,
  BypassRuleStore,
  DomainPattern,
  DownstreamConfig,
} from "../../platform/bindings";
import { randomSuffix } from "../model";
import type { DnsHostEntry, NormalizedDnsConfigs } from "../dnsConfigs";

export type ListMode = "disabled" | "whitelist" | "blacklist";

export interface BypassEntry {
  value: string;
  enabled: boolean;
}
export interface BypassGroup {
  id: string;
  name: string;
  enabled: boolean;
  system: boolean;
  entries: BypassEntry[];
}
export interface BypassPanelStore {
  mode: ListMode;
  whitelistGroups: BypassGroup[];
  blacklistGroups: BypassGroup[];
}

export function patternText(pattern: DomainPattern | null | undefined): string {
  if (!pattern || typeof pattern !== "object") return "";
  if ("Exact" in pattern) return pattern.Exact;
  if ("Wildcard" in pattern) return pattern.Wildcard;
  if ("WildcardSuffix" in pattern) return pattern.WildcardSuffix;
  return "";
}

// A host as the bypass list keeps it: no scheme, path, query, port or
// trailing dot, lower case.
export function normalizeBypassEntry(input: string): string {
  let text = input.trim();
  const scheme = text.indexOf("://");
  if (scheme >= 0) {
    let host = "";
    try {
      host = new URL(text).hostname;
    } catch {
      host = "";
    }
    text = host !== "" ? host : text.slice(scheme + 3);
  }
  const cut = text.search(/[/?#]/);
  if (cut >= 0) text = text.slice(0, cut);
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    if (close >= 0) text = text.slice(0, close + 1);
  } else {
    text = text.replace(/:\d+$/, "");
  }
  return text.trim().replace(/\.+$/, "").toLowerCase();
}

export function bypassPatternOf(text: string): DomainPattern {
  if (text.startsWith("*.") && text.endsWith(".*")) return { WildcardSuffix: text };
  if (text.includes("*")) return { Wildcard: text };
  return { Exact: text };
}

// The upstream-proxy list decides kinds by the leading "*." only.
export function downstreamPatternOf(text: string): DomainPattern {
  if (text.startsWith("*.") && text.endsWith(".*")) return { WildcardSuffix: text };
  if (text.startsWith("*.")) return { Wildcard: text };
  return { Exact: text };
}

export function modeFromWire(mode: unknown): ListMode {
  if (mode === "Whitelist") return "whitelist";
  if (mode === "Blacklist") return "blacklist";
  return "disabled";
}

export function modeToWire(mode: ListMode): BypassListMode {
  return mode === "whitelist" ? "Whitelist" : mode === "blacklist" ? "Blacklist" : "Disabled";
}

function groupFromWire(raw: NonNullable<BypassRuleStore["whitelistGroups"]>[number]): BypassGroup {
  return {
    id: raw.id,
    name: raw.name,
    enabled: raw.enabled ?? true,
    system: raw.system ?? false,
    entries: (raw.entries ?? []).map((entry) => ({
      value: patternText(entry.pattern),
      enabled: entry.enabled ?? true,
    })),
  };
}

export function bypassFromWire(store: BypassRuleStore | null | undefined): BypassPanelStore {
  return {
    mode: modeFromWire(store?.mode),
    whitelistGroups: (store?.whitelistGroups ?? []).map(groupFromWire),
    blacklistGroups: (store?.blacklistGroups ?? []).map(groupFromWire),
  };
}

function groupToWire(group: BypassGroup) {
  const entries = group.entries
    .map((entry) => ({ value: normalizeBypassEntry(entry.value), enabled: entry.enabled }))
    .filter((entry) => entry.value !== "")
    .map((entry) => ({ pattern: bypassPatternOf(entry.value), enabled: entry.enabled }));
  return { id: group.id, name: group.name, enabled: group.enabled, system: group.system, entries };
}

export function bypassToWire(store: BypassPanelStore): BypassRuleStore {
  return {
    mode: modeToWire(store.mode),
    whitelistGroups: store.whitelistGroups.map(groupToWire),
    blacklistGroups: store.blacklistGroups.map(groupToWire),
  };
}

// The text that decides whether the panel has unsaved changes.
export function bypassFingerprint(store: BypassPanelStore): string {
  return JSON.stringify(bypassToWire(store));
}

export function newGroupId(now: number = Date.now()): string {
  return `group_${now.toString(36)}_${randomSuffix()}`;
}

export function newGroup(now?: number): BypassGroup {
  return { id: newGroupId(now), name: "新分组", enabled: true, system: false, entries: [] };
}

export type BypassList = "blacklist" | "whitelist";

// Adds one host to the "custom" group of a list and switches the store to
// that list; `existed` says whether the list had it already.
export function addHostToBypassStore(
  store: BypassRuleStore | null | undefined,
  list: BypassList,
  host: string,
): { store: BypassRuleStore; existed: boolean } {
  const key = list === "blacklist" ? "blacklistGroups" : "whitelistGroups";
  const groups = (store?.[key] ?? []).map((group) => ({
    ...group,
    enabled: group.enabled ?? true,
    system: group.system ?? false,
    entries: (group.entries ?? []).map((entry) => ({ ...entry, enabled: entry.enabled ?? true })),
  }));
  let custom = groups.find((group) => group.id === "custom");
  if (!custom) {
    custom = { id: "custom", name: "Custom", enabled: true, system: false, entries: [] };
    groups.push(custom);
  }
  const lower = host.toLowerCase();
  const existed = custom.entries.some((entry) => patternText(entry.pattern).toLowerCase() === lower);
  if (!existed) custom.entries.push({ pattern: bypassPatternOf(host), enabled: true });
  return {
    store: {
      mode: list === "blacklist" ? "Blacklist" : "Whitelist",
      whitelistGroups: key === "whitelistGroups" ? groups : (store?.whitelistGroups ?? []),
      blacklistGroups: key === "blacklistGroups" ? groups : (store?.blacklistGroups ?? []),
    },
    existed,
  };
}

// ---------------------------------------------------------------- upstream proxy

export interface UpstreamForm {
  enabled: boolean;
  mode: "http" | "socks5";
  host: string;
  port: string;
  username: string;
  password: string;
  forceDownstreamDns: boolean;
}

export function defaultUpstreamForm(): UpstreamForm {
  return {
    enabled: false,
    mode: "http",
    host: "127.0.0.1",
    port: "7890",
    username: "",
    password: "",
    forceDownstreamDns: false,
  };
}

export function upstreamFormFrom(config: DownstreamConfig | null | undefined): UpstreamForm {
  const base = defaultUpstreamForm();
  if (!config) return base;
  return {
    enabled: config.enabled ?? false,
    mode: config.proxy_type === "Socks5" ? "socks5" : "http",
    host: config.host ?? base.host,
    port: String(config.port ?? base.port),
    username: config.auth?.username ?? "",
    password: config.auth?.password ?? "",
    forceDownstreamDns: config.force_downstream_dns ?? false,
  };
}

export function upstreamConfigOf(form: UpstreamForm): DownstreamConfig {
  const port = Number.parseInt(form.port, 10);
  const auth =
    form.username !== "" || form.password !== "" ? { username: form.username, password: form.password } : null;
  return {
    proxy_type: form.mode === "socks5" ? "Socks5" : "Http",
    host: form.host,
    port: Number.isFinite(port) ? port : 0,
    auth,
    tls_insecure: false,
    force_downstream_dns: form.forceDownstreamDns,
    enabled: form.enabled,
  };
}

export function checkUpstreamPort(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === "") return "请输入外部代理端口";
  if (!/^\d+$/.test(trimmed)) return "端口号需在 1 到 65535 之间";
  const port = Number(trimmed);
  if (port < 1 || port > 65535) return "端口号需在 1 到 65535 之间";
  return null;
}

// The list's text: new lines or commas, trimmed, no blanks, no repeats
// (compared without case; the first spelling stays).
export function splitPatternList(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const part of text.split(/[\n,]/)) {
    const item = part.trim();
    if (item === "" || seen.has(item.toLowerCase())) continue;
    seen.add(item.toLowerCase());
    out.push(item);
  }
  return out;
}

export function downstreamModeOf(mode: ListMode, patterns: readonly string[]): BypassMode {
  if (mode === "disabled") return "Disabled";
  const list = patterns.map(downstreamPatternOf);
  return mode === "whitelist" ? { Whitelist: list } : { Blacklist: list };
}

// ---------------------------------------------------------------- DNS environments

export function nextEnvironmentName(configs: NormalizedDnsConfigs): string {
  for (let n = 1; ; n += 1) {
    const name = `env_${n}`;
    if (!(name in configs.environments)) return name;
  }
}

export function copyEnvironmentName(configs: NormalizedDnsConfigs, name: string): string {
  const first = `${name}_copy`;
  if (!(first in configs.environments)) return first;
  for (let n = 2; ; n += 1) {
    const candidate = `${name}_copy${n}`;
    if (!(candidate in configs.environments)) return candidate;
  }
}

export function nextHostName(hosts: Record<string, DnsHostEntry>, prefix: string): string {
  for (let n = 1; ; n += 1) {
    const name = `${prefix}${n}.example.com`;
    if (!(name in hosts)) return name;
  }
}

// Renames a key keeping its place among the others.
export function renameKey<T>(record: Record<string, T>, from: string, to: string): Record<string, T> {
  const out: Record<string, T> = {};
  for (const [key, value] of Object.entries(record)) out[key === from ? to : key] = value;
  return out;
}

export function removeEnvironment(configs: NormalizedDnsConfigs, name: string): NormalizedDnsConfigs {
  const environments = { ...configs.environments };
  delete environments[name];
  const first = Object.keys(environments)[0];
  const defaultEnvironment = configs.defaultEnvironment === name ? (first ?? "prod") : configs.defaultEnvironment;
  return { ...configs, environments, defaultEnvironment };
}
