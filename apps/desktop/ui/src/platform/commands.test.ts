import { beforeEach, describe, expect, test, vi } from "vitest";

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let answer: (cmd: string) => Promise<unknown> = async () => null;

vi.mock("./transport", () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    return answer(cmd);
  },
  Channel: class {},
}));

const { commands } = await import("./bindings");
const { errorText } = await import("./commands");

// The interface's binding table: method, command and argument keys, in order.
const TABLE: [string, string, string[]][] = [
  ["startProxy", "start_proxy", ["config"]],
  ["stopProxy", "stop_proxy", []],
  ["restartProxy", "restart_proxy", []],
  ["setProxyPaused", "set_proxy_paused", ["paused"]],
  ["getProxyPaused", "get_proxy_paused", []],
  ["getProxyRunning", "get_proxy_running", []],
  ["enableSystemProxy", "enable_system_proxy", ["host", "port"]],
  ["disableSystemProxy", "disable_system_proxy", []],
  ["getSystemProxyStatus", "get_system_proxy_status", []],
  ["checkRootCaStatus", "check_root_ca_status", ["keychainLevel"]],
  ["listSessions", "list_sessions", ["filter", "query"]],
  ["updateSession", "update_session", ["sessionId", "update"]],
  ["getSessionDetail", "get_session_detail", ["sessionId"]],
  ["getSessionBody", "get_session_body", ["sessionId", "bodyType"]],
  ["exportSessionBodyToDirectory", "export_session_body_to_directory", ["sessionId", "bodyType", "targetDir"]],
  ["clearSessions", "clear_sessions", []],
  ["clearUnsavedSessions", "clear_unsaved_sessions", []],
  ["getDomainStats", "get_domain_stats", []],
  ["getProcessStats", "get_process_stats", []],
  ["getDeviceStats", "get_device_stats", []],
  ["getMatchedRuleStats", "get_matched_rule_stats", []],
  ["getDnsSourceStats", "get_dns_source_stats", []],
  ["deleteSession", "delete_session", ["sessionId"]],
  ["getForwardRulesConfig", "get_forward_rules_config", []],
  ["updateForwardRulesConfig", "update_forward_rules_config", ["rules"]],
  ["upsertForwardRuleConfig", "upsert_forward_rule_config", ["rule"]],
  ["deleteForwardRuleConfig", "delete_forward_rule_config", ["id"]],
  ["getRuleDnsConfigs", "get_rule_dns_configs", []],
  ["updateRuleDnsConfigs", "update_rule_dns_configs", ["configs"]],
  ["getRuleRateLimits", "get_rule_rate_limits", []],
  ["updateRuleRateLimits", "update_rule_rate_limits", ["rateLimits"]],
  ["getRuleSettings", "get_rule_settings", []],
  ["updateRuleSettings", "update_rule_settings", ["settings"]],
  ["updateUpstream", "update_upstream", ["downstreamConfig"]],
  ["updateDns", "update_dns", ["dnsConfig"]],
  ["updateBypassList", "update_bypass_list", ["bypassMode"]],
  ["getBypassList", "get_bypass_list", []],
  ["getBypassRulesStore", "get_bypass_rules_store", []],
  ["updateBypassRulesStore", "update_bypass_rules_store", ["bypassStore"]],
  ["updateDownstreamList", "update_downstream_list", ["downstreamMode"]],
  ["getDownstreamList", "get_downstream_list", []],
  ["getDownstreamRulesStore", "get_downstream_rules_store", []],
  ["getDefaultBypassList", "get_default_bypass_list", []],
  ["getDefaultBypassGroups", "get_default_bypass_groups", []],
  ["testBypassRule", "test_bypass_rule", ["domain"]],
  ["validateBypassMode", "validate_bypass_mode", ["bypassMode"]],
  ["validateDomainPattern", "validate_domain_pattern", ["pattern"]],
  ["batchTestBypassRules", "batch_test_bypass_rules", ["domains"]],
  ["exportLogs", "export_logs", ["path", "format"]],
  ["refreshTrayMenuCommand", "refresh_tray_menu_command", []],
  ["installRootCa", "install_root_ca", []],
  ["getMetrics", "get_metrics", []],
  ["getVantrelDatStoreSchema", "get_vantrel_dat_store_schema", []],
  ["getConfig", "get_config", []],
  ["updateConfig", "update_config", ["config"]],
  ["confirmExit", "confirm_exit", []],
  ["setListenLocalOnly", "set_listen_local_only", ["localOnly"]],
  ["subscribeSessionEvents", "subscribe_session_events", ["onEvent", "form"]],
  ["subscribeSystemProxyEvents", "subscribe_system_proxy_events", ["onEvent"]],
  ["subscribeBreakpointEvents", "subscribe_breakpoint_events", ["onEvent"]],
  ["resolveBreakpoint", "resolve_breakpoint", ["decision"]],
  ["getBreakpointRuntimeConfig", "get_breakpoint_runtime_config", []],
  ["getPendingBreakpointHits", "get_pending_breakpoint_hits", []],
  ["updateBreakpointRuntimeConfig", "update_breakpoint_runtime_config", ["config"]],
  ["listConnections", "list_connections", []],
  ["listAllConnections", "list_all_connections", ["filter"]],
  ["getConnection", "get_connection", ["connectionId"]],
  ["closeConnection", "close_connection", ["connectionId"]],
  ["getActiveConnectionsCount", "get_active_connections_count", []],
  ["getConnectionStats", "get_connection_stats", []],
  ["getNetworkInterfaces", "get_network_interfaces", []],
  ["getNetworkInfo", "get_network_info", []],
  ["getLanIp", "get_lan_ip", []],
  ["testForwardRule", "test_forward_rule", ["url"]],
  ["sendRequest", "send_request", ["params"]],
  ["getDomainFavicon", "get_domain_favicon", ["domainOrUrl"]],
  ["decompressContent", "decompress_content", ["body", "encoding"]],
  ["getAvailableBrowsers", "get_available_browsers", []],
  ["launchChrome", "launch_chrome", ["params"]],
  ["launchEdge", "launch_edge", ["params"]],
  ["launchTerminal", "launch_terminal", ["params"]],
  ["launchElectron", "launch_electron", ["params"]],
  ["launchElectronApp", "launch_electron_app", ["params"]],
  ["launchDocker", "launch_docker", ["params"]],
  ["launchJvm", "launch_jvm", ["params"]],
  ["launchAutomaticSetup", "launch_automatic_setup", ["params"]],
  ["runOnboardingCurl", "run_onboarding_curl", ["params"]],
  ["prepareExistingTerminalSetup", "prepare_existing_terminal_setup", ["params"]],
  ["showMobileConfig", "show_mobile_config", ["params"]],
  ["showManualConfig", "show_manual_config", ["params"]],
];

beforeEach(() => {
  calls.length = 0;
  answer = async () => null;
});

describe("the binding object", () => {
  test("has exactly the table's methods, in its order", () => {
    expect(Object.keys(commands)).toEqual(TABLE.map(([method]) => method));
  });

  test.each(TABLE)("%s sends %s with the keys %j", async (method, command, keys) => {
    const fn = (commands as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>)[method]!;
    const values = keys.map((_, i) => `value-${i}`);
    const result = await fn(...values);
    expect(calls).toEqual([{ cmd: command, args: Object.fromEntries(keys.map((key, i) => [key, values[i]])) }]);
    expect(result).toEqual({ status: "ok", data: null });
  });

  test("a backend error, even an empty one, is a result; a failure to deliver is raised", async () => {
    answer = async () => Promise.reject("");
    expect(await commands.getSessionBody("s", "Response")).toEqual({ status: "error", error: "" });
    expect(errorText("", "加载失败")).toBe("加载失败");
    expect(errorText("端口被占用", "启动代理失败")).toBe("端口被占用");
    answer = async () => Promise.reject(new Error("socket closed"));
    await expect(commands.getProxyRunning()).rejects.toThrow("socket closed");
  });

  test("checkRootCaStatus sends keychainLevel null", async () => {
    await commands.checkRootCaStatus(null);
    expect(calls[0]).toEqual({ cmd: "check_root_ca_status", args: { keychainLevel: null } });
  });
});
