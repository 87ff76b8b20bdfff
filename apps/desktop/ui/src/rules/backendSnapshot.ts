// What the rules' import needs of the backend: its four parts as they stand,
// read before a file is applied so that a failed step can put them back.
import type { DnsConfigs, ForwardRuleConfig, RateLimitStoreConfig, RuleEngineSettings } from "../platform/bindings";
import { commands, direct, run, runDirect } from "../platform/commands";
import type { RunOptions } from "../platform/commands";

// The backend's four parts as they stand, for putting back after a failed import.
export interface BackendSnapshot {
  rules: ForwardRuleConfig[];
  dnsConfigs: DnsConfigs;
  rateLimits: RateLimitStoreConfig;
  settings: RuleEngineSettings;
}

// One part of an import: sending the file's part, and putting the backend's
// own back; each says whether it went through.
export interface ImportStep {
  apply: (options: RunOptions) => Promise<boolean>;
  undo: (options: RunOptions) => Promise<boolean>;
}

// The snapshot, or undefined once its failure is shown.
export async function readBackend(options: RunOptions): Promise<BackendSnapshot | undefined> {
  const rules = await run(commands.getForwardRulesConfig(), options);
  if (rules === undefined) return undefined;
  const rest = await runDirect(
    Promise.all([direct.getRuleDnsConfigs(), direct.getRuleRateLimits(), direct.getRuleSettings()]),
    options,
  );
  if (rest === undefined) return undefined;
  const [dnsConfigs, rateLimits, settings] = rest;
  return { rules, dnsConfigs, rateLimits, settings };
}
