// The window's copy of the forward rules, the rule DNS configurations, the
// global rate limits and the rule settings, kept in step with the backend.
// Rule changes are optimistic: the list changes first; when a command fails
// the list is read again from the backend once no other change is on its way,
// so that it shows what is stored, not a guess of it.
import { toast } from "sonner";
import { create } from "zustand";

import type { ForwardRuleConfig, RateLimitStoreConfig, RuleEngineSettings } from "../platform/bindings";
import { commands, direct, run, runDirect, runOk } from "../platform/commands";
import type { RunOptions } from "../platform/commands";
import { DIALOG_TOASTERS, useDialogStore } from "../platform/dialogStore";
import { readAgainIfLost } from "../platform/transport";
import { readBackend } from "./backendSnapshot";
import type { ImportStep } from "./backendSnapshot";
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
  // The ids of rules made in this window and not saved yet: listed and
  // edited like the others, but unknown to the backend until their first save.
  unsaved: string[];
  // The backend's refusal of the last rule sent, for the editor to show.
  ruleRefusal: { id: string; text: string } | null;
  selectedRuleId: string | null;
  dnsConfigs: NormalizedDnsConfigs;
  rateLimits: RateLimitStoreConfig;
  settings: RulesSettings;
  // True once the first load of the rules has ended (either way).
  loaded: boolean;
  loading: boolean;

  loadRules: () => Promise<boolean>;
  addRule: (rule: Rule) => Promise<boolean>;
  // Lists a new rule and selects it; nothing is stored until it is saved.
  createRule: (rule: Rule) => void;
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

// A change's failure says so in the screen's own words above the open dialog,
// with the backend's text (or the exception's own message when the call
// failed on its way) as its detail.
function shown(fallback: string): RunOptions {
  return {
    fallback,
    report: (text) => (text === fallback ? notify.error(fallback) : notify.error(fallback, text)),
    thrownMessage: true,
  };
}

// The same for a rule's own command, whose refusal the toast answers without
// a line in the console.
function answered(fallback: string): RunOptions {
  return { ...shown(fallback), log: false };
}

// A read's failure shows the store's own text, whatever the backend said.
function plain(fallback: string): RunOptions {
  return { fallback, report: () => notify.error(fallback) };
}

// A direct call that settles to whether it succeeded, its failure shown.
async function directOk(call: Promise<unknown>, options: RunOptions): Promise<boolean> {
  return (
    (await runDirect(
      call.then(() => true),
      options,
    )) !== undefined
  );
}

function readSettings(raw: RuleEngineSettings | null | undefined): RulesSettings {
  return { enableLogging: raw?.enableLogging ?? true };
}

export const useRulesStore = create<RulesState>()((set, get) => {
  // Takes a list as the backend has it, keeping the selection when it can.
  const isUnsaved = (id: string) => get().unsaved.includes(id);
  const dropUnsaved = (id: string) => set((state) => ({ unsaved: state.unsaved.filter((item) => item !== id) }));
  // The rules the backend knows of, in the list's order.
  const storedRules = (rules: readonly Rule[]) => {
    const unsaved = get().unsaved;
    return unsaved.length === 0 ? rules.slice() : rules.filter((rule) => !unsaved.includes(rule.id));
  };

  // Takes a list as the backend has it, keeping the selection when it can;
  // rules not saved yet stay listed after the backend's.
  const takeRules = (data: ForwardRuleConfig[]) => {
    const loadedRules = data.map(fromBackend);
    const pending = get().rules.filter(
      (rule) => isUnsaved(rule.id) && !loadedRules.some((item) => item.id === rule.id),
    );
    const rules = [...loadedRules, ...pending];
    const selected = get().selectedRuleId;
    const keep = selected !== null && rules.some((rule) => rule.id === selected);
    set({ rules, unsaved: pending.map((rule) => rule.id), selectedRuleId: keep ? selected : (rules[0]?.id ?? null) });
  };

  // Rule changes on their way, and whether one of them failed. After a
  // failure the list is read again once none is on its way (after the
  // connection is back when it was lost), and the change settles then: two
  // changes that overlap cannot each put back what was there before.
  let sending = 0;
  let failed = false;
  const reread = async () => {
    const data = await run(
      readAgainIfLost(() => commands.getForwardRulesConfig()),
      shown("加载规则失败"),
    );
    if (data === undefined) return;
    // A change that started meanwhile reads it again when it ends.
    if (sending === 0) takeRules(data);
    else failed = true;
  };
  const change = async (send: () => Promise<boolean>): Promise<boolean> => {
    sending += 1;
    let ok = false;
    try {
      ok = await send();
    } finally {
      sending -= 1;
      if (!ok) failed = true;
    }
    if (failed && sending === 0) {
      failed = false;
      await reread();
    }
    return ok;
  };

  const sendRule = (rule: Rule, fallback: string) =>
    change(() => {
      set({ ruleRefusal: null });
      return runOk(commands.upsertForwardRuleConfig(toBackend(rule)), {
        ...answered(fallback),
        report: (text) => {
          set({ ruleRefusal: { id: rule.id, text } });
          if (text === fallback) notify.error(fallback);
          else notify.error(fallback, text);
        },
      });
    });

  return {
    version: "1.0",
    rules: [],
    unsaved: [],
    ruleRefusal: null,
    selectedRuleId: null,
    dnsConfigs: defaultDnsConfigs(),
    rateLimits: defaultRateLimits(),
    settings: { enableLogging: true },
    loaded: false,
    loading: false,

    loadRules: async () => {
      set({ loading: true });
      try {
        const data = await run(commands.getForwardRulesConfig(), shown("加载规则失败"));
        if (data === undefined) return false;
        takeRules(data);
        return true;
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
      return sendRule(rule, "保存规则失败");
    },

    createRule: (input) => {
      const rule: Rule = { ...input, actions: normalizeDnsActions(input.actions) };
      set((state) => ({
        rules: [...state.rules, rule],
        unsaved: [...state.unsaved, rule.id],
        selectedRuleId: rule.id,
      }));
    },

    // The first save of an unsaved rule stores it.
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
      if (ok) dropUnsaved(id);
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
      // The backend never had it.
      if (isUnsaved(id)) {
        dropUnsaved(id);
        return true;
      }
      const ok = await change(async () => {
        const done = await runOk(commands.deleteForwardRuleConfig(id), answered("删除规则失败"));
        // The list read again shows it when the backend still has it.
        if (!done && wasSelected && get().selectedRuleId === null) set({ selectedRuleId: id });
        return done;
      });
      return ok;
    },

    reorderRules: async (from, to) => {
      const previous = get().rules;
      if (from === to || !previous[from] || !previous[to]) return false;
      const rules = moveItem(previous, from, to);
      set({ rules });
      return change(() =>
        runOk(commands.updateForwardRulesConfig(storedRules(rules).map(toBackend)), answered("排序规则失败")),
      );
    },

    setRuleEnabled: async (id, enabled) => {
      const rule = get().rules.find((item) => item.id === id);
      if (!rule) return false;
      if (rule.builtin) {
        notify.error("内置规则不可修改");
        return false;
      }
      // An unsaved rule takes the switch with its first save.
      if (isUnsaved(id)) {
        set((state) => ({ rules: state.rules.map((item) => (item.id === id ? { ...item, enabled } : item)) }));
        return true;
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
      const raw = await runDirect(direct.getRuleDnsConfigs(), plain("加载 DNS 配置失败"));
      if (raw === undefined) return false;
      set({ dnsConfigs: normalizeDnsConfigs(raw) });
      return true;
    },

    saveDnsConfigs: async (configs) => {
      const normal = normalizeDnsConfigs(configs);
      const ok = await directOk(direct.updateRuleDnsConfigs(dnsConfigsToBackend(normal)), shown("保存 DNS 配置失败"));
      if (ok) set({ dnsConfigs: normal });
      return ok;
    },

    loadRateLimits: async () => {
      const rateLimits = await runDirect(direct.getRuleRateLimits(), plain("加载速率限制失败"));
      if (rateLimits === undefined) return false;
      set({ rateLimits });
      return true;
    },

    loadSettings: async () => {
      const raw = await runDirect<RuleEngineSettings | null>(direct.getRuleSettings(), plain("加载规则设置失败"));
      if (raw === undefined) return false;
      set({ settings: readSettings(raw) });
      return true;
    },

    setLogging: async (enabled) => {
      const previous = get().settings;
      set({ settings: { ...previous, enableLogging: enabled } });
      const ok = await directOk(direct.updateRuleSettings({ enableLogging: enabled }), shown("保存规则设置失败"));
      if (!ok) set({ settings: previous });
      return ok;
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

      const importing = shown("导入配置失败");
      const snapshot = await readBackend(importing);
      if (snapshot === undefined) return false;

      const steps: ImportStep[] = [
        {
          apply: (options) => runOk(commands.updateForwardRulesConfig(rules.map(toBackend)), options),
          undo: (options) => runOk(commands.updateForwardRulesConfig(snapshot.rules), options),
        },
        {
          apply: (options) => directOk(direct.updateRuleDnsConfigs(dnsConfigsToBackend(dnsConfigs)), options),
          undo: (options) => directOk(direct.updateRuleDnsConfigs(snapshot.dnsConfigs), options),
        },
        {
          apply: (options) => directOk(direct.updateRuleRateLimits(document.rateLimits), options),
          undo: (options) => directOk(direct.updateRuleRateLimits(snapshot.rateLimits), options),
        },
        {
          apply: (options) => directOk(direct.updateRuleSettings({ enableLogging: settings.enableLogging }), options),
          undo: (options) =>
            directOk(direct.updateRuleSettings({ enableLogging: snapshot.settings.enableLogging ?? true }), options),
        },
      ];

      let reached = 0;
      while (reached < steps.length && (await steps[reached]!.apply(importing))) reached += 1;
      if (reached < steps.length) {
        // The failed step is undone too: it may have changed part of its section.
        const undoTexts: string[] = [];
        const undoing: RunOptions = {
          fallback: "未知错误",
          report: (text) => undoTexts.push(text),
          thrownMessage: true,
          log: false,
        };
        for (let index = reached; index >= 0; index -= 1) await steps[index]!.undo(undoing);
        if (undoTexts.length > 0) {
          console.error("恢复导入前的配置失败", undoTexts);
          notify.error(`恢复导入前的配置失败：${undoTexts[0]}`);
        }
        await Promise.all([get().loadRules(), get().loadDnsConfigs(), get().loadRateLimits(), get().loadSettings()]);
        return false;
      }

      set({
        version: document.version || "1.0",
        rules,
        unsaved: [],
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
        rules: storedRules(state.rules),
      };
    },
  };
});
