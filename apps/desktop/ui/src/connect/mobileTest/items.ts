// Every command the test page can call by hand, in its groups and order, with
// the parameters each takes (hint and initial value).
import type {
  BreakpointDecisionRequest,
  BreakpointEvent,
  BreakpointRuntimeConfig,
  BypassMode,
  BypassRuleStore,
  ConnectionFilter,
  DnsResolverConfig,
  DownstreamConfig,
  ForwardRuleConfig,
  ProxyConfig,
  SessionEvent,
  SystemProxyStatus,
} from "../../platform/bindings";
import { Channel, commands } from "../../platform/commands";
import {
  asBytes,
  boolParam,
  byteListParam,
  choiceParam,
  listParam,
  modeParam,
  optionalJsonParam,
  optionalPortParam,
  optionalTextParam,
  requiredTextParam,
  structuredParam,
  unwrap,
} from "./params";

export interface ParamSpec {
  name: string;
  hint: string;
  initial?: string;
  // An initial value on the proxy's own port, once the page knows it.
  onProxy?: (port: number) => string;
}

export interface TestItem {
  command: string;
  params: ParamSpec[];
  run: (values: Record<string, string>) => Promise<unknown>;
  // Left out of "Run All": the call ends the program the page talks to.
  skipRunAll?: boolean;
  // Left out too: it deletes data, changes the system or cuts off the proxy's clients.
  changes?: boolean;
}

export interface TestGroup {
  id: string;
  emoji: string;
  label: string;
  items: TestItem[];
}

const item = (
  command: string,
  run: TestItem["run"],
  params: ParamSpec[] = [],
  extra: Partial<TestItem> = {},
): TestItem => ({
  command,
  params,
  run,
  ...extra,
});

// The sample request goes to the proxy's own certificate page: nothing leaves the machine.
const proxySsl = (port: number) => `http://127.0.0.1:${port}/ssl`;

const SESSION_ID: ParamSpec = { name: "sessionId", hint: "session id" };
const CONNECTION_ID: ParamSpec = { name: "connectionId", hint: "connection id" };

const COLLECT_MS = 1000;

// Subscribes a new channel, gathers what it pushes for a second, then lets it go.
async function collect<T>(subscribe: (channel: Channel<T>) => Promise<unknown>) {
  const events: T[] = [];
  const channel = new Channel<T>((message) => events.push(message));
  try {
    await subscribe(channel);
    await new Promise((resolve) => setTimeout(resolve, COLLECT_MS));
  } finally {
    channel.close();
  }
  return { subscribed: true, eventsCollected: events.length, sampleEvents: events.slice(0, 3) };
}

export const TEST_GROUPS: TestGroup[] = [
  {
    id: "proxy",
    emoji: "🔌",
    label: "Proxy",
    items: [
      item("start_proxy", () => unwrap(commands.startProxy(null))),
      item("stop_proxy", () => unwrap(commands.stopProxy()), [], { changes: true }),
      item("restart_proxy", () => unwrap(commands.restartProxy()), [], { changes: true }),
      item("set_proxy_paused", (v) => unwrap(commands.setProxyPaused(boolParam("paused", v.paused))), [
        { name: "paused", hint: "true / false", initial: "false" },
      ]),
      item("get_proxy_paused", () => unwrap(commands.getProxyPaused())),
      item(
        "enable_system_proxy",
        (v) => unwrap(commands.enableSystemProxy(optionalTextParam(v.host), optionalPortParam("port", v.port))),
        [
          { name: "host", hint: "empty means null" },
          { name: "port", hint: "a number or null" },
        ],
      ),
      item("disable_system_proxy", () => unwrap(commands.disableSystemProxy()), [], { changes: true }),
      item("get_system_proxy_status", () => unwrap(commands.getSystemProxyStatus())),
    ],
  },
  {
    id: "certificate",
    emoji: "🔐",
    label: "Certificate",
    items: [
      item(
        "check_root_ca_status",
        (v) => {
          const text = v.level.trim();
          return unwrap(
            commands.checkRootCaStatus(text === "" ? null : choiceParam("level", text, ["user", "system"] as const)),
          );
        },
        [{ name: "level", hint: "user / system / (empty for null)" }],
      ),
      item("install_root_ca", () => unwrap(commands.installRootCa()), [], { changes: true }),
    ],
  },
  {
    id: "session",
    emoji: "📋",
    label: "Session",
    items: [
      item("list_sessions", () => unwrap(commands.listSessions(null, null))),
      item(
        "get_session_detail",
        (v) => unwrap(commands.getSessionDetail(requiredTextParam("sessionId", v.sessionId))),
        [SESSION_ID],
      ),
      item(
        "get_session_body",
        (v) =>
          unwrap(
            commands.getSessionBody(
              requiredTextParam("sessionId", v.sessionId),
              choiceParam("bodyType", v.bodyType, ["Request", "Response"] as const),
            ),
          ).then(asBytes),
        [SESSION_ID, { name: "bodyType", hint: "Request / Response", initial: "Request" }],
      ),
      item(
        "update_session",
        (v) =>
          unwrap(
            commands.updateSession(requiredTextParam("sessionId", v.sessionId), {
              note: v.note,
              is_pinned: null,
              is_important: null,
              colors: null,
            }),
          ),
        [SESSION_ID, { name: "note", hint: "note", initial: "test note" }],
      ),
      item(
        "export_session_body_to_directory",
        (v) =>
          unwrap(
            commands.exportSessionBodyToDirectory(
              requiredTextParam("sessionId", v.sessionId),
              choiceParam("bodyType", v.bodyType, ["Request", "Response"] as const),
              requiredTextParam("targetDir", v.targetDir),
            ),
          ),
        [
          SESSION_ID,
          { name: "bodyType", hint: "Request / Response", initial: "Response" },
          { name: "targetDir", hint: "target directory" },
        ],
      ),
      item("clear_sessions", () => unwrap(commands.clearSessions()), [], { changes: true }),
      item("clear_unsaved_sessions", () => unwrap(commands.clearUnsavedSessions()), [], { changes: true }),
      item("get_domain_stats", () => unwrap(commands.getDomainStats())),
      item("get_process_stats", () => unwrap(commands.getProcessStats())),
      item("get_device_stats", () => unwrap(commands.getDeviceStats())),
      item("delete_session", (v) => unwrap(commands.deleteSession(requiredTextParam("sessionId", v.sessionId))), [
        SESSION_ID,
      ]),
    ],
  },
  {
    id: "rules",
    emoji: "🔀",
    label: "Rules",
    items: [
      item("get_forward_rules_config", () => unwrap(commands.getForwardRulesConfig())),
      item(
        "update_forward_rules_config",
        (v) =>
          unwrap(commands.updateForwardRulesConfig(structuredParam<ForwardRuleConfig[]>("rules", v.rules, "array"))),
        [{ name: "rules", hint: "JSON array", initial: "[]" }],
      ),
      item(
        "upsert_forward_rule_config",
        (v) => unwrap(commands.upsertForwardRuleConfig(structuredParam<ForwardRuleConfig>("rule", v.rule, "object"))),
        [{ name: "rule", hint: "JSON object" }],
      ),
      item(
        "delete_forward_rule_config",
        (v) => unwrap(commands.deleteForwardRuleConfig(requiredTextParam("id", v.id))),
        [{ name: "id", hint: "rule id" }],
      ),
      item(
        "update_upstream",
        (v) => unwrap(commands.updateUpstream(optionalJsonParam<DownstreamConfig>("config", v.config))),
        [{ name: "config", hint: "JSON, empty for null" }],
      ),
      item(
        "update_dns",
        (v) => unwrap(commands.updateDns(structuredParam<DnsResolverConfig>("dnsConfig", v.dnsConfig, "object"))),
        [{ name: "dnsConfig", hint: "JSON", initial: '{"custom_servers":[],"hosts":{},"enable_dot":false}' }],
      ),
      item("test_forward_rule", (v) => unwrap(commands.testForwardRule(requiredTextParam("url", v.url))), [
        { name: "url", hint: "URL", initial: "http://127.0.0.1/api/test" },
      ]),
    ],
  },
  {
    id: "bypass",
    emoji: "🚫",
    label: "Bypass",
    items: [
      item("get_bypass_list", () => unwrap(commands.getBypassList())),
      item("update_bypass_list", (v) => unwrap(commands.updateBypassList(modeParam<BypassMode>("mode", v.mode))), [
        { name: "mode", hint: '"Disabled" or JSON', initial: "Disabled" },
      ]),
      item("get_bypass_rules_store", () => unwrap(commands.getBypassRulesStore())),
      item(
        "update_bypass_rules_store",
        (v) => unwrap(commands.updateBypassRulesStore(structuredParam<BypassRuleStore>("store", v.store, "object"))),
        [{ name: "store", hint: "JSON" }],
      ),
      item("get_default_bypass_list", () => unwrap(commands.getDefaultBypassList())),
      item("get_default_bypass_groups", () => unwrap(commands.getDefaultBypassGroups())),
      item("test_bypass_rule", (v) => unwrap(commands.testBypassRule(requiredTextParam("domain", v.domain))), [
        { name: "domain", hint: "domain", initial: "localhost" },
      ]),
      item("validate_bypass_mode", (v) => unwrap(commands.validateBypassMode(modeParam<BypassMode>("mode", v.mode))), [
        { name: "mode", hint: '"Disabled" or JSON', initial: "Disabled" },
      ]),
      item(
        "validate_domain_pattern",
        (v) => unwrap(commands.validateDomainPattern(requiredTextParam("pattern", v.pattern))),
        [{ name: "pattern", hint: "pattern", initial: "*.localhost" }],
      ),
      item("batch_test_bypass_rules", (v) => unwrap(commands.batchTestBypassRules(listParam(v.domains))), [
        { name: "domains", hint: "comma-separated", initial: "localhost, 127.0.0.1" },
      ]),
    ],
  },
  {
    id: "downstream",
    emoji: "⬇️",
    label: "Downstream",
    items: [
      item("get_downstream_list", () => unwrap(commands.getDownstreamList())),
      item(
        "update_downstream_list",
        (v) => unwrap(commands.updateDownstreamList(modeParam<BypassMode>("mode", v.mode))),
        [{ name: "mode", hint: '"Disabled" or JSON', initial: "Disabled" }],
      ),
      item("get_downstream_rules_store", () => unwrap(commands.getDownstreamRulesStore())),
    ],
  },
  {
    id: "connection",
    emoji: "🔗",
    label: "Connection",
    items: [
      item("list_connections", () => unwrap(commands.listConnections())),
      item(
        "list_all_connections",
        (v) => unwrap(commands.listAllConnections(optionalJsonParam<ConnectionFilter>("filter", v.filter))),
        [{ name: "filter", hint: "JSON or empty for null" }],
      ),
      item("get_connection", (v) => unwrap(commands.getConnection(requiredTextParam("connectionId", v.connectionId))), [
        CONNECTION_ID,
      ]),
      item(
        "close_connection",
        (v) => unwrap(commands.closeConnection(requiredTextParam("connectionId", v.connectionId))),
        [CONNECTION_ID],
      ),
      item("get_active_connections_count", () => unwrap(commands.getActiveConnectionsCount())),
      item("get_connection_stats", () => unwrap(commands.getConnectionStats())),
    ],
  },
  {
    id: "network",
    emoji: "🌐",
    label: "Network",
    items: [
      item("get_network_interfaces", () => unwrap(commands.getNetworkInterfaces())),
      item("get_network_info", () => unwrap(commands.getNetworkInfo())),
      item("get_lan_ip", () => unwrap(commands.getLanIp())),
    ],
  },
  {
    id: "config",
    emoji: "⚙️",
    label: "Config",
    items: [
      item("get_config", () => unwrap(commands.getConfig())),
      item(
        "update_config",
        (v) => unwrap(commands.updateConfig(structuredParam<ProxyConfig>("config", v.config, "object"))),
        [{ name: "config", hint: "JSON ProxyConfig" }],
      ),
      item("get_vantrel_dat_store_schema", () => unwrap(commands.getVantrelDatStoreSchema())),
      item("get_metrics", () => unwrap(commands.getMetrics())),
      item("set_listen_local_only", (v) => unwrap(commands.setListenLocalOnly(boolParam("localOnly", v.localOnly))), [
        { name: "localOnly", hint: "true / false", initial: "true" },
      ]),
      item("confirm_exit", () => unwrap(commands.confirmExit()), [], { skipRunAll: true }),
      item(
        "export_logs",
        (v) =>
          unwrap(
            commands.exportLogs(
              requiredTextParam("path", v.path),
              choiceParam("format", v.format, ["Json", "Har", "Pcap"] as const),
            ),
          ),
        [
          { name: "path", hint: "file path" },
          { name: "format", hint: "Json / Har / Pcap", initial: "Json" },
        ],
      ),
    ],
  },
  {
    id: "breakpoint",
    emoji: "🛑",
    label: "Breakpoint",
    items: [
      item("get_breakpoint_runtime_config", () => unwrap(commands.getBreakpointRuntimeConfig())),
      item("get_pending_breakpoint_hits", () => unwrap(commands.getPendingBreakpointHits())),
      item(
        "update_breakpoint_runtime_config",
        (v) =>
          unwrap(
            commands.updateBreakpointRuntimeConfig(
              structuredParam<BreakpointRuntimeConfig>("config", v.config, "object"),
            ),
          ),
        [{ name: "config", hint: "JSON", initial: '{"max_pending":10}' }],
      ),
      item(
        "resolve_breakpoint",
        (v) =>
          unwrap(
            commands.resolveBreakpoint(structuredParam<BreakpointDecisionRequest>("decision", v.decision, "object")),
          ),
        [{ name: "decision", hint: "JSON" }],
      ),
    ],
  },
  {
    id: "events",
    emoji: "📡",
    label: "Events (subscribe)",
    items: [
      item("subscribe_session_events", () =>
        collect<SessionEvent>((channel) => unwrap(commands.subscribeSessionEvents(channel, null))),
      ),
      item("subscribe_system_proxy_events", () =>
        collect<SystemProxyStatus>((channel) => unwrap(commands.subscribeSystemProxyEvents(channel))),
      ),
      item("subscribe_breakpoint_events", () =>
        collect<BreakpointEvent>((channel) => unwrap(commands.subscribeBreakpointEvents(channel))),
      ),
    ],
  },
  {
    id: "http",
    emoji: "🌍",
    label: "HTTP Client",
    items: [
      item(
        "send_request",
        (v) =>
          unwrap(
            commands.sendRequest({
              url: requiredTextParam("url", v.url),
              method: requiredTextParam("method", v.method).toUpperCase(),
              headers: {},
            }),
          ),
        [
          { name: "url", hint: "URL", initial: proxySsl(8800), onProxy: proxySsl },
          { name: "method", hint: "GET/POST/...", initial: "GET" },
        ],
      ),
      item("get_domain_favicon", (v) => unwrap(commands.getDomainFavicon(requiredTextParam("domain", v.domain))), [
        { name: "domain", hint: "domain or URL", initial: "localhost" },
      ]),
    ],
  },
  {
    id: "encoding",
    emoji: "📦",
    label: "Encoding",
    items: [
      item(
        "decompress_content",
        (v) =>
          unwrap(
            commands.decompressContent(
              byteListParam("body", v.body),
              choiceParam("encoding", v.encoding, ["gzip", "deflate", "brotli", "identity"] as const),
            ),
          ).then(asBytes),
        [
          { name: "body", hint: "comma-separated byte values" },
          { name: "encoding", hint: "gzip/deflate/brotli/identity", initial: "identity" },
        ],
      ),
    ],
  },
];

export function initialValues(entry: TestItem): Record<string, string> {
  return Object.fromEntries(entry.params.map((param) => [param.name, param.initial ?? ""]));
}

// What "Run All" runs: the items without parameters, in table order.
export function runAllItems(groups: readonly TestGroup[] = TEST_GROUPS): TestItem[] {
  return groups
    .flatMap((group) => group.items)
    .filter((entry) => entry.params.length === 0 && !entry.skipRunAll && !entry.changes);
}

// The items without parameters that "Run All" leaves for a press of their own.
export function leftOutOfRunAll(groups: readonly TestGroup[] = TEST_GROUPS): TestItem[] {
  return groups.flatMap((group) => group.items).filter((entry) => entry.params.length === 0 && entry.changes);
}
