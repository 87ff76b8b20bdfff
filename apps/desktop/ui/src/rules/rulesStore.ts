// The window's copy of the forward rules, the rule DNS configurations, the
// global rate limits and the rule settings, kept in step with the backend.
// Rule changes are optimistic: the list changes first and is put back when the
// command fails.
import { toast } from "sonner";
import { create } from "zustand";

import type { ForwardRuleConfig, RateLimitStoreConfig, RuleEngineSettings } from "../platform/bindings";
import { commands, errorText, invokeDirect } from "../platform/commands";
import { DIALOG_TOASTERS, useDialogStore } from "../platform/dialogStore";
import { defaultDnsConfigs, defaultRateLimits, dnsConfigsToBackend, normalizeDnsConfigs } from "./dnsConfigs";
import type { NormalizedDnsConfigs } from "./dnsConfigs";
import { checkDnsActions, fromBackend, moveItem, normalizeDnsActions, toBackend } from "./model";
import type { Rule } from "./model";

export interface RulesSettings {
  enableLogging: boolean;
}

// The exported and imported document ("proxy_rules.json").
export interface RulesDocument {
  version: string;
  dnsConfigs: NormalizedDnsConfigs;
  rateLimits: RateLimitStoreConfig;
  settings: RulesSettings;
  rules: Rule[];
}

export interface RulesState {
  version: string;
  rules: Rule[];
  selectedRuleId: string | null;
  dnsConfigs: NormalizedDnsConfigs;
  rateLimits: RateLimitStoreConfig;
  settings: RulesSettings;
  // True once the first load of the rules has ended (either way).
  loaded: boolean;
  loading: boolean;

  loadRules: () => Promise<boolean>;
  addRule: (rule: Rule) => Promise<boolean>;
  updateRule: (id: string, changes: Partial<Rule>) => Promise<boolean>;
  deleteRule: (id: string) => Promise<boolean>;
  reorderRules: (from: number, to: number) => Promise<boolean>;
  setRuleEnabled: (id: string, enabled: boolean) => Promise<boolean>;
  toggleRule: (id: string) => Promise<boolean>;
  selectRule: (id: string | null) => void;
  loadDnsConfigs: () => Promise<boolean>;
  saveDnsConfigs: (configs: NormalizedDnsConfigs) => Promise<boolean>;
  loadRateLimits: () => Promise<boolean>;
  loadSettings: () => Promise<boolean>;
  setLogging: (enabled: boolean) => Promise<boolean>;
  importConfig: (document: RulesDocument) => Promise<boolean>;
  exportConfig: () => RulesDocument;
}

// Messages go to the host of the dialog that is open (rules, or the
// upstream proxy's own), so that they show above its overlay.
export const notify = {
  options(): { toasterId?: string } {
    const dialogs = useDialogStore.getState();
    if (dialogs.rules !== null) return { toasterId: DIALOG_TOASTERS.rules };
    if (dialogs.downstreamProxy) return { toasterId: DIALOG_TOASTERS.downstreamProxy };
    return {};
  },
  error(text: string, description?: string) {
    toast.error(text, { ...notify.options(), ...(description !== undefined ? { description } : {}) });
  },
  success(text: string, description?: string) {
    toast.success(text, { ...notify.options(), ...(description !== undefined ? { description } : {}) });
  },
};

function thrownText(error: unknown, fallback: string): string {
  if (typeof error === "string") return errorText(error, fallback);
  if (error instanceof Error && error.message.trim() !== "") return error.message;
  return fallback;
}

async function callResult(
  call: Promise<{ status: "ok" } | { status: "error"; error: string }>,
  fallback: string,
): Promise<boolean> {
  try {
    const result = await call;
    if (result.status === "ok") return true;
    notify.error(errorText(result.error, fallback));
  } catch (error) {
    console.error(fallback, error);
    notify.error(thrownText(error, fallback));
  }
  return false;
}

function readSettings(raw: RuleEngineSettings | null | undefined): RulesSettings {
  return { enableLogging: raw?.enableLogging ?? true };
}

// The backend's four parts as they stand, for putting back after a failed import.
interface BackendSnapshot {
  rules: ForwardRuleConfig[];
  dnsConfigs: unknown;
  rateLimits: RateLimitStoreConfig;
  settings: RuleEngineSettings;
}

async function readBackend(): Promise<BackendSnapshot> {
  const rules = await commands.getForwardRulesConfig();
  if (rules.status === "error") throw rules.error;
  const [dnsConfigs, rateLimits, settings] = await Promise.all([
    invokeDirect<unknown>("get_rule_dns_configs"),
    invokeDirect<RateLimitStoreConfig>("get_rule_rate_limits"),
    invokeDirect<RuleEngineSettings>("get_rule_settings"),
  ]);
  return { rules: rules.data, dnsConfigs, rateLimits, settings };
}

async function okOrThrow(call: Promise<{ status: "ok" } | { status: "error"; error: string }>): Promise<void> {
  const result = await call;
  if (result.status === "error") throw result.error;
}

export const useRulesStore = create<RulesState>()((set, get) => {
  // Puts one rule back as it was, wherever the list now has it.
  const restoreRule = (previous: Rule) =>
    set((state) => ({ rules: state.rules.map((rule) => (rule.id === previous.id ? previous : rule)) }));

  const sendRule = (rule: Rule, fallback: string) =>
    callResult(commands.upsertForwardRuleConfig(toBackend(rule)), fallback);

  return {
    version: "1.0",
    rules: [],
    selectedRuleId: null,
    dnsConfigs: defaultDnsConfigs(),
    rateLimits: defaultRateLimits(),
    settings: { enableLogging: true },
    loaded: false,
    loading: false,

    loadRules: async () => {
      set({ loading: true });
      try {
        const result = await commands.getForwardRulesConfig();
        if (result.status === "error") {
          console.error("Load Rules Failed", result.error);
          notify.error(errorText(result.error, "Load Rules Failed"));
          return false;
        }
        const rules = result.data.map(fromBackend);
        const selected = get().selectedRuleId;
        const keep = selected !== null && rules.some((rule) => rule.id === selected);
        set({ rules, selectedRuleId: keep ? selected : (rules[0]?.id ?? null) });
        return true;
      } catch (error) {
        console.error("Load Rules Error", error);
        notify.error("Load Rules Error");
        return false;
      } finally {
        set({ loading: false, loaded: true });
      }
    },

    addRule: async (input) => {
      const rule: Rule = { ...input, actions: normalizeDnsActions(input.actions) };
      const refusal = checkDnsActions(rule.actions);
      if (refusal !== null) {
        notify.error(refusal);
        return false;
      }
      set((state) => ({ rules: [...state.rules, rule] }));
      const ok = await sendRule(rule, "保存规则失败");
      if (!ok) set((state) => ({ rules: state.rules.filter((item) => item !== rule) }));
      return ok;
    },

    updateRule: async (id, changes) => {
      const previous = get().rules.find((rule) => rule.id === id);
      if (!previous) {
        notify.error("更新规则失败");
        return false;
      }
      const next: Rule = { ...previous, ...changes, id };
      next.actions = normalizeDnsActions(next.actions);
      const refusal = checkDnsActions(next.actions);
      if (refusal !== null) {
        notify.error(refusal);
        return false;
      }
      set((state) => ({ rules: state.rules.map((rule) => (rule.id === id ? next : rule)) }));
      const ok = await sendRule(next, "更新规则失败");
      // Only this rule goes back: other changes made meanwhile stay.
      if (!ok && get().rules.find((rule) => rule.id === id) === next) restoreRule(previous);
      return ok;
    },

    deleteRule: async (id) => {
      const state = get();
      const index = state.rules.findIndex((rule) => rule.id === id);
      const rule = state.rules[index];
      if (!rule) return false;
      if (rule.builtin) {
        notify.error("内置规则不可删除");
        return false;
      }
      const wasSelected = state.selectedRuleId === id;
      set((current) => ({
        rules: current.rules.filter((item) => item.id !== id),
        selectedRuleId: current.selectedRuleId === id ? null : current.selectedRuleId,
      }));
      const ok = await callResult(commands.deleteForwardRuleConfig(id), "删除规则失败");
      if (!ok) {
        // The backend still has the rule: show it again where it was.
        set((current) => {
          if (current.rules.some((item) => item.id === id)) return {};
          const rules = current.rules.slice();
          rules.splice(Math.min(index, rules.length), 0, rule);
          return {
            rules,
            selectedRuleId: wasSelected && current.selectedRuleId === null ? id : current.selectedRuleId,
          };
        });
      }
      return ok;
    },

    reorderRules: async (from, to) => {
      const previous = get().rules;
      if (from === to || !previous[from] || !previous[to]) return false;
      const rules = moveItem(previous, from, to);
      set({ rules });
      const ok = await callResult(commands.updateForwardRulesConfig(rules.map(toBackend)), "排序规则失败");
      if (!ok && get().rules === rules) set({ rules: previous });
      return ok;
    },

    setRuleEnabled: async (id, enabled) => {
      const rule = get().rules.find((item) => item.id === id);
      if (!rule) return false;
      if (rule.builtin) {
        notify.error("内置规则不可修改");
        return false;
      }
      return get().updateRule(id, { enabled });
    },

    toggleRule: async (id) => {
      const rule = get().rules.find((item) => item.id === id);
      if (!rule) return false;
      return get().setRuleEnabled(id, !rule.enabled);
    },

    selectRule: (id) => set({ selectedRuleId: id }),

    loadDnsConfigs: async () => {
      try {
        const raw = await invokeDirect<unknown>("get_rule_dns_configs");
        set({ dnsConfigs: normalizeDnsConfigs(raw) });
        return true;
      } catch (error) {
        console.error("加载 DNS 配置失败", error);
        notify.error("加载 DNS 配置失败");
        return false;
      }
    },

    saveDnsConfigs: async (configs) => {
      const normal = normalizeDnsConfigs(configs);
      try {
        await invokeDirect("update_rule_dns_configs", { configs: dnsConfigsToBackend(normal) });
        set({ dnsConfigs: normal });
        return true;
      } catch (error) {
        console.error("保存 DNS 配置失败", error);
        notify.error(thrownText(error, "保存 DNS 配置失败"));
        return false;
      }
    },

    loadRateLimits: async () => {
      try {
        const rateLimits = await invokeDirect<RateLimitStoreConfig>("get_rule_rate_limits");
        set({ rateLimits });
        return true;
      } catch (error) {
        console.error("加载速率限制失败", error);
        notify.error("加载速率限制失败");
        return false;
      }
    },

    loadSettings: async () => {
      try {
        const raw = await invokeDirect<RuleEngineSettings | null>("get_rule_settings");
        set({ settings: readSettings(raw) });
        return true;
      } catch (error) {
        console.error("加载规则设置失败", error);
        notify.error("加载规则设置失败");
        return false;
      }
    },

    setLogging: async (enabled) => {
      const previous = get().settings;
      set({ settings: { ...previous, enableLogging: enabled } });
      try {
        await invokeDirect("update_rule_settings", { settings: { enableLogging: enabled } });
        return true;
      } catch (error) {
        console.error("保存规则设置失败", error);
        set({ settings: previous });
        notify.error(thrownText(error, "保存规则设置失败"));
        return false;
      }
    },

    // All or nothing: the backend's four parts are read first, and when any
    // step fails the steps already taken are put back before the store is
    // reloaded, so a half-applied file never stays in force.
    importConfig: async (document) => {
      const rules = document.rules.map((rule) => ({ ...rule, actions: normalizeDnsActions(rule.actions) }));
      for (const rule of rules) {
        const refusal = checkDnsActions(rule.actions);
        if (refusal !== null) {
          notify.error(refusal);
          return false;
        }
      }
      const dnsConfigs = normalizeDnsConfigs(document.dnsConfigs);
      const settings = readSettings(document.settings);

      let snapshot: BackendSnapshot;
      try {
        snapshot = await readBackend();
      } catch (error) {
        console.error("导入配置失败", error);
        notify.error(thrownText(error, "导入配置失败"));
        return false;
      }

      const steps: Array<{ apply: () => Promise<void>; undo: () => Promise<void> }> = [
        {
          apply: () => okOrThrow(commands.updateForwardRulesConfig(rules.map(toBackend))),
          undo: () => okOrThrow(commands.updateForwardRulesConfig(snapshot.rules)),
        },
        {
          apply: () => invokeDirect("update_rule_dns_configs", { configs: dnsConfigsToBackend(dnsConfigs) }),
          undo: () => invokeDirect("update_rule_dns_configs", { configs: snapshot.dnsConfigs }),
        },
        {
          apply: () => invokeDirect("update_rule_rate_limits", { rateLimits: document.rateLimits }),
          undo: () => invokeDirect("update_rule_rate_limits", { rateLimits: snapshot.rateLimits }),
        },
        {
          apply: () => invokeDirect("update_rule_settings", { settings: { enableLogging: settings.enableLogging } }),
          undo: () =>
            invokeDirect("update_rule_settings", {
              settings: { enableLogging: snapshot.settings.enableLogging ?? true },
            }),
        },
      ];

      let reached = 0;
      try {
        for (const step of steps) {
          await step.apply();
          reached += 1;
        }
      } catch (error) {
        console.error("导入配置失败", error);
        notify.error(thrownText(error, "导入配置失败"));
        // The failed step is undone too: it may have changed part of its section.
        const undoErrors: unknown[] = [];
        for (let index = Math.min(reached, steps.length - 1); index >= 0; index -= 1) {
          try {
            await steps[index]!.undo();
          } catch (undoError) {
            undoErrors.push(undoError);
          }
        }
        if (undoErrors.length > 0) {
          console.error("恢复导入前的配置失败", undoErrors);
          notify.error(`恢复导入前的配置失败：${thrownText(undoErrors[0], "未知错误")}`);
        }
        await Promise.all([get().loadRules(), get().loadDnsConfigs(), get().loadRateLimits(), get().loadSettings()]);
        return false;
      }

      set({
        version: document.version || "1.0",
        rules,
        dnsConfigs,
        rateLimits: document.rateLimits,
        settings,
        selectedRuleId: rules[0]?.id ?? null,
      });
      return true;
    },

    exportConfig: () => {
      const state = get();
      return {
        version: state.version,
        dnsConfigs: state.dnsConfigs,
        rateLimits: state.rateLimits,
        settings: state.settings,
        rules: state.rules,
      };
    },
  };
});
