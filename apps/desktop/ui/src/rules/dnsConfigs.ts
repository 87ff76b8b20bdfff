// The rule DNS configurations as the interface keeps them: every part
// present, each host with its address and switch, read from whatever the
// backend or a file holds and written back in the command's form. The global
// rate limits' starting value is here too.
import type { DnsConfigs, DnsHostEntryFields, RateLimitStoreConfig } from "../platform/bindings";
import { isRecord } from "./model";

// A DNS configuration after normalisation: every part present.
export interface DnsHostEntry {
  ip: string;
  enabled: boolean;
}
export interface NormalizedDnsConfigs {
  defaultEnvironment: string;
  environments: Record<string, { hosts: Record<string, DnsHostEntry> }>;
  globalHosts: Record<string, DnsHostEntry>;
}

function normalizeHosts(raw: unknown): Record<string, DnsHostEntry> {
  const out: Record<string, DnsHostEntry> = {};
  if (!isRecord(raw)) return out;
  for (const [host, value] of Object.entries(raw)) {
    if (typeof value === "string") out[host] = { ip: value, enabled: true };
    else if (isRecord(value)) {
      out[host] = {
        ip: typeof value.ip === "string" ? value.ip : "",
        enabled: typeof value.enabled === "boolean" ? value.enabled : true,
      };
    }
  }
  return out;
}

export function normalizeDnsConfigs(raw: unknown): NormalizedDnsConfigs {
  const record = isRecord(raw) ? raw : {};
  const name = typeof record.defaultEnvironment === "string" ? record.defaultEnvironment.trim() : "";
  const environments: NormalizedDnsConfigs["environments"] = {};
  if (isRecord(record.environments)) {
    for (const [env, value] of Object.entries(record.environments)) {
      environments[env] = { hosts: normalizeHosts(isRecord(value) ? value.hosts : undefined) };
    }
  }
  return {
    defaultEnvironment: name === "" ? "prod" : name,
    environments,
    globalHosts: normalizeHosts(record.globalHosts),
  };
}

export function dnsConfigsToBackend(configs: NormalizedDnsConfigs): DnsConfigs {
  const environments: NonNullable<DnsConfigs["environments"]> = {};
  for (const [env, value] of Object.entries(configs.environments)) {
    environments[env] = { hosts: { ...value.hosts } as Record<string, DnsHostEntryFields> };
  }
  return { defaultEnvironment: configs.defaultEnvironment, environments, globalHosts: { ...configs.globalHosts } };
}

export function defaultDnsConfigs(): NormalizedDnsConfigs {
  return { defaultEnvironment: "prod", environments: {}, globalHosts: {} };
}

export function defaultRateLimits(): RateLimitStoreConfig {
  return { requestSpeed: { max: 0 }, responseSpeed: { max: 0 } };
}
