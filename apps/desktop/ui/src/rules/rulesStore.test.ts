import { beforeEach, describe, expect, test, vi } from "vitest";

// A backend of four parts held in memory; `fail` names the commands that
// refuse (with a text) on their next call.
const backend = {
  rules: [] as unknown[],
  dns: {} as unknown,
  limits: { requestSpeed: null, responseSpeed: null } as unknown,
  settings: { enableLogging: true } as unknown,
};
const fail = new Map<string, string>();
const calls: string[] = [];

vi.mock("../platform/transport", () => ({
  readAgainIfLost: <T>(read: () => Promise<T>) => read(),
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    calls.push(cmd);
    if (fail.has(cmd)) {
      const text = fail.get(cmd)!;
      fail.delete(cmd);
      throw text;
    }
    switch (cmd) {
      case "get_forward_rules_config":
        return structuredClone(backend.rules);
      case "update_forward_rules_config":
        backend.rules = structuredClone(args.rules as unknown[]);
        return null;
      case "upsert_forward_rule_config":
        backend.rules = [
          ...backend.rules.filter((r) => (r as { id: string }).id !== (args.rule as { id: string }).id),
          args.rule,
        ];
        return null;
      case "delete_forward_rule_config":
        backend.rules = backend.rules.filter((r) => (r as { id: string }).id !== args.id);
        return null;
      case "get_rule_dns_configs":
        return structuredClone(backend.dns);
      case "update_rule_dns_configs":
        backend.dns = structuredClone(args.configs);
        return null;
      case "get_rule_rate_limits":
        return structuredClone(backend.limits);
      case "update_rule_rate_limits":
        backend.limits = structuredClone(args.rateLimits);
        return null;
      case "get_rule_settings":
        return structuredClone(backend.settings);
      case "update_rule_settings":
        backend.settings = structuredClone(args.settings);
        return null;
      default:
        throw `unknown ${cmd}`;
    }
  },
  Channel: class {},
  TransportError: class extends Error {},
  page: { token: null, label: "main", native: false },
}));

const toasts: string[] = [];
vi.mock("sonner", () => ({
  toast: Object.assign((text: string) => toasts.push(text), {
    // The screen's words, and the backend's text as detail.
    error: (text: string, options?: { description?: string }) =>
      toasts.push(options?.description ? `${text} | ${options.description}` : text),
    success: (text: string) => toasts.push(text),
    info: (text: string) => toasts.push(text),
  }),
}));

const { useRulesStore } = await import("./rulesStore");
const store = () => useRulesStore.getState();
const initial = useRulesStore.getState();

const wireRule = (id: string, over: Record<string, unknown> = {}) => ({
  id,
  description: id,
  enabled: true,
  match: {},
  actions: [],
  ...over,
});

beforeEach(() => {
  useRulesStore.setState(initial, true);
  backend.rules = [wireRule("a"), wireRule("b"), wireRule("c")];
  backend.dns = {
    defaultEnvironment: "prod",
    environments: { prod: { hosts: { "x.test": { ip: "1.1.1.1", enabled: true } } } },
    globalHosts: {},
  };
  backend.limits = { requestSpeed: { max: 5 }, responseSpeed: null };
  backend.settings = { enableLogging: false };
  fail.clear();
  calls.length = 0;
  toasts.length = 0;
});

const ids = () => store().rules.map((rule) => rule.id);

describe("rule operations", () => {
  test("load selects the first rule", async () => {
    expect(await store().loadRules()).toBe(true);
    expect(ids()).toEqual(["a", "b", "c"]);
    expect(store().selectedRuleId).toBe("a");
  });

  test("a failed add takes the rule out again and shows the backend's text as detail", async () => {
    await store().loadRules();
    fail.set("upsert_forward_rule_config", "bad rule");
    expect(await store().addRule({ id: "n", description: "", enabled: true, match: {}, actions: [] })).toBe(false);
    expect(ids()).toEqual(["a", "b", "c"]);
    expect(toasts).toEqual(["保存规则失败 | bad rule"]);
  });

  test("a rule made by createRule reaches the backend only with its first save", async () => {
    await store().loadRules();
    calls.length = 0;
    store().createRule({ id: "n", description: "新规则", enabled: true, match: {}, actions: [] });
    expect(ids()).toEqual(["a", "b", "c", "n"]);
    expect(store().selectedRuleId).toBe("n");
    // Switched, moved, the list read again and exported: still the window's own.
    expect(await store().setRuleEnabled("n", false)).toBe(true);
    expect(await store().reorderRules(3, 0)).toBe(true);
    await store().loadRules();
    expect(ids()).toEqual(["a", "b", "c", "n"]);
    expect(
      store()
        .exportConfig()
        .rules.map((rule) => rule.id),
    ).toEqual(["a", "b", "c"]);
    expect(calls).toEqual(["update_forward_rules_config", "get_forward_rules_config"]);
    expect(backend.rules.map((r) => (r as { id: string }).id)).toEqual(["a", "b", "c"]);

    expect(await store().updateRule("n", { description: "saved" })).toBe(true);
    expect(backend.rules.at(-1)).toMatchObject({ id: "n", description: "saved", enabled: false });
    expect(store().unsaved).toEqual([]);
  });

  test("an unsaved rule is deleted without a command", async () => {
    await store().loadRules();
    store().createRule({ id: "n", description: "", enabled: true, match: {}, actions: [] });
    calls.length = 0;
    expect(await store().deleteRule("n")).toBe(true);
    expect(ids()).toEqual(["a", "b", "c"]);
    expect(store().selectedRuleId).toBeNull();
    expect(calls).toEqual([]);
  });

  test("a failed update puts the rule back", async () => {
    await store().loadRules();
    fail.set("upsert_forward_rule_config", "");
    expect(await store().updateRule("b", { description: "changed" })).toBe(false);
    expect(store().rules[1]?.description).toBe("b");
    expect(toasts).toEqual(["更新规则失败"]);
  });

  test("after two overlapping changes fail, the list shows the rule as stored", async () => {
    await store().loadRules();
    fail.set("upsert_forward_rule_config", "first");
    const toggled = store().toggleRule("b");
    fail.set("upsert_forward_rule_config", "second");
    const edited = store().updateRule("b", { description: "edited" });
    expect(await Promise.all([toggled, edited])).toEqual([false, false]);
    expect(store().rules[1]).toMatchObject({ id: "b", description: "b", enabled: true });
  });

  test("a custom resolve without an ip is refused without a command", async () => {
    await store().loadRules();
    calls.length = 0;
    expect(await store().updateRule("a", { actions: [{ type: "dns_resolve", mode: "custom" }] })).toBe(false);
    expect(calls).toEqual([]);
    expect(toasts).toEqual(["自定义 DNS 需要填写目标 IP。"]);
  });

  test("a failed delete shows the rule again where it was, still selected", async () => {
    await store().loadRules();
    store().selectRule("b");
    fail.set("delete_forward_rule_config", "locked");
    expect(await store().deleteRule("b")).toBe(false);
    expect(ids()).toEqual(["a", "b", "c"]);
    expect(store().selectedRuleId).toBe("b");
    expect(toasts).toEqual(["删除规则失败 | locked"]);
  });

  test("a built-in rule is neither deleted nor switched, without a command", async () => {
    backend.rules = [wireRule("sys", { builtin: true }), wireRule("a")];
    await store().loadRules();
    calls.length = 0;
    expect(await store().deleteRule("sys")).toBe(false);
    expect(await store().toggleRule("sys")).toBe(false);
    expect(calls).toEqual([]);
    expect(toasts).toEqual(["内置规则不可删除", "内置规则不可修改"]);
  });

  test("reorder sends the whole list; a failed one puts the order back", async () => {
    await store().loadRules();
    expect(await store().reorderRules(2, 0)).toBe(true);
    expect(ids()).toEqual(["c", "a", "b"]);
    expect((backend.rules as { id: string }[]).map((r) => r.id)).toEqual(["c", "a", "b"]);
    fail.set("update_forward_rules_config", "");
    expect(await store().reorderRules(0, 2)).toBe(false);
    expect(ids()).toEqual(["c", "a", "b"]);
    expect(toasts).toEqual(["排序规则失败"]);
  });

  test("a failed logging switch goes back", async () => {
    await store().loadSettings();
    expect(store().settings.enableLogging).toBe(false);
    fail.set("update_rule_settings", "nope");
    expect(await store().setLogging(true)).toBe(false);
    expect(store().settings.enableLogging).toBe(false);
  });
});

describe("import", () => {
  const document = () => ({
    version: "1.0",
    rules: [
      {
        id: "n1",
        description: "new",
        enabled: true,
        match: {},
        actions: [
          { type: "dns_resolve" as const, ip: "9.9.9.9" },
          { type: "dns_resolve" as const, ip: "8.8.8.8" },
        ],
      },
    ],
    dnsConfigs: { defaultEnvironment: "dev", environments: { dev: { hosts: {} } }, globalHosts: {} },
    rateLimits: { requestSpeed: null, responseSpeed: { max: 9 } },
    settings: { enableLogging: true },
  });

  test("a whole import replaces all four parts and selects the first rule", async () => {
    expect(await store().importConfig(document())).toBe(true);
    expect(ids()).toEqual(["n1"]);
    expect(store().rules[0]?.actions).toEqual([{ type: "dns_resolve", mode: "custom", ip: "9.9.9.9" }]);
    expect(store().selectedRuleId).toBe("n1");
    expect(backend.limits).toEqual({ requestSpeed: null, responseSpeed: { max: 9 } });
    expect((backend.dns as { defaultEnvironment: string }).defaultEnvironment).toBe("dev");
  });

  test.each([
    "update_forward_rules_config",
    "update_rule_dns_configs",
    "update_rule_rate_limits",
    "update_rule_settings",
  ])("when %s fails, every part the import changed comes back", async (failing) => {
    const before = structuredClone(backend);
    fail.set(failing, "refused");
    expect(await store().importConfig(document())).toBe(false);
    expect(backend.rules).toEqual(before.rules);
    expect(backend.dns).toEqual(before.dns);
    expect(backend.limits).toEqual(before.limits);
    expect(backend.settings).toEqual({ enableLogging: false });
    expect(ids()).toEqual(["a", "b", "c"]);
    expect(store().settings.enableLogging).toBe(false);
    expect(toasts[0]).toBe("导入配置失败 | refused");
  });

  test("an import whose state cannot be read first changes nothing", async () => {
    fail.set("get_rule_rate_limits", "down");
    expect(await store().importConfig(document())).toBe(false);
    expect(calls.filter((cmd) => cmd.startsWith("update_"))).toEqual([]);
  });

  test("export holds the store's parts with rules in interface form", async () => {
    backend.rules = [wireRule("m", { actions: [{ type: "forward", subType: "service", target: "http://t.test" }] })];
    await store().loadRules();
    const exported = store().exportConfig();
    expect(Object.keys(exported)).toEqual(["version", "dnsConfigs", "rateLimits", "settings", "rules"]);
    expect(exported.rules[0]?.actions[0]?.type).toBe("map_remote");
  });
});
