#include "api/commands.hpp"

// Before the includes: the warning is raised inside the command table's
// coroutine templates, which the table below instantiates.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include "api/application.hpp"
#include "api/breakpoints.hpp"
#include "api/browsers.hpp"
#include "api/bypass_commands.hpp"
#include "api/cert.hpp"
#include "api/command_description.hpp"
#include "api/command_table.hpp"
#include "api/configuration.hpp"
#include "api/downstream.hpp"
#include "api/connections.hpp"
#include "api/events.hpp"
#include "api/export.hpp"
#include "api/favicon.hpp"
#include "api/forward_rules_commands.hpp"
#include "api/http_client.hpp"
#include "api/instructions.hpp"
#include "api/network.hpp"
#include "api/onboarding.hpp"
#include "api/proxy.hpp"
#include "api/rule_settings.hpp"
#include "api/sessions.hpp"
#include "api/setup_scripts.hpp"
#include "api/terminal.hpp"

namespace vantrel::app::api {

namespace {

// Every command in the program's order; a command is added, renamed or
// retyped here and nowhere else. `.direct()` marks the ones the interface
// also calls directly, for their result itself.
constexpr CommandTable kCommands{
    async_command("start_proxy", &proxy::start_proxy, SharedState{}, Optional<core::ProxyConfig>{"config"})
        .doc("Start the proxy server"),
    async_command("stop_proxy", &proxy::stop_proxy, SharedState{}).doc("Stop the proxy server"),
    async_command("restart_proxy", &proxy::restart_proxy, SharedState{}),
    async_command("set_proxy_paused", &proxy::set_proxy_paused, SharedState{}, Required<bool>{"paused"})
        .doc("Set proxy paused state (transparent forwarding without MITM/session capture)")
        .direct(),
    async_command("get_proxy_paused", &proxy::get_proxy_paused, SharedState{})
        .doc("Get current proxy paused state")
        .direct(),
    async_command("get_proxy_running", &proxy::get_proxy_running, SharedState{})
        .doc("Get current proxy running state (actual running state, not just config.enabled)"),
    async_command("enable_system_proxy", &proxy::enable_system_proxy, SharedState{}, Optional<std::string>{"host"},
                  Optional<std::uint16_t>{"port"})
        .doc("Enable system proxy settings to point to Vantrel"),
    async_command("disable_system_proxy", &proxy::disable_system_proxy, SharedState{})
        .doc("Disable system proxy settings configured by Vantrel"),
    async_command("get_system_proxy_status", &proxy::get_system_proxy_status, SharedState{})
        .doc("Get the current system proxy status"),
    async_command("check_root_ca_status", &cert::check_root_ca_status, SharedState{},
                  Optional<crypto::KeychainLevel>{"keychainLevel", "keychain_level"})
        .doc("Check whether the root CA is installed and trusted"),
    async_command("list_sessions", &session::list_sessions, SharedState{}, Optional<core::SessionFilter>{"filter"},
                  Optional<core::SessionQuery>{"query"})
        .doc("List sessions with optional filtering and pagination"),
    async_command("update_session", &session::update_session, SharedState{},
                  Required<std::string>{"sessionId", "session_id"}, Required<core::SessionUpdate>{"update"})
        .doc("Update session information in database"),
    async_command("get_session_detail", &session::get_session_detail, SharedState{},
                  Required<std::string>{"sessionId", "session_id"})
        .doc("Get detailed session information by ID"),
    async_command("get_session_body", &session::get_session_body, SharedState{},
                  Required<std::string>{"sessionId", "session_id"}, Required<core::BodyType>{"bodyType", "body_type"})
        .doc("Get session body content (request or response)"),
    async_command("export_session_body_to_directory", &session::export_session_body_to_directory, SharedState{},
                  Required<std::string>{"sessionId", "session_id"}, Required<core::BodyType>{"bodyType", "body_type"},
                  Required<std::string>{"targetDir", "target_dir"})
        .doc("Export session body file to a user-selected directory."),
    async_command("clear_sessions", &session::clear_sessions, SharedState{}).doc("Clear all sessions from database"),
    async_command("clear_unsaved_sessions", &session::clear_unsaved_sessions, SharedState{})
        .doc("Clear unsaved sessions (not important, no note, no colors)"),
    async_command("get_domain_stats", &session::get_domain_stats, SharedState{}).doc("Get domain statistics"),
    async_command("get_process_stats", &session::get_process_stats, SharedState{}).doc("Get process statistics"),
    async_command("get_device_stats", &session::get_device_stats, SharedState{})
        .doc("Get device (client IP) statistics"),
    async_command("get_matched_rule_stats", &session::get_matched_rule_stats, SharedState{})
        .doc("Get matched rule statistics"),
    async_command("get_dns_source_stats", &session::get_dns_source_stats, SharedState{})
        .doc("Get DNS source statistics"),
    async_command("delete_session", &session::delete_session, SharedState{},
                  Required<std::string>{"sessionId", "session_id"}),
    async_command("get_forward_rules_config", &forward_rules::get_forward_rules_config, SharedState{})
        .doc("Get forward rules configuration stored by the UI (authoritative schema)"),
    async_command("update_forward_rules_config", &forward_rules::update_forward_rules_config, SharedState{},
                  Required<std::vector<rules::ForwardRuleConfig>>{"rules", "rules"})
        .doc("Replace all forward rules config and hot-reload runtime immediately"),
    async_command("upsert_forward_rule_config", &forward_rules::upsert_forward_rule_config, SharedState{},
                  Required<rules::ForwardRuleConfig>{"rule", "rule"})
        .doc("Upsert a single rule (by string id) and hot-reload"),
    async_command("delete_forward_rule_config", &forward_rules::delete_forward_rule_config, SharedState{},
                  Required<std::string>{"id", "id"})
        .doc("Delete a forward rule by string id and hot-reload"),
    async_command("get_rule_dns_configs", &rule_settings::get_rule_dns_configs, SharedState{}).direct(),
    async_command("update_rule_dns_configs", &rule_settings::update_rule_dns_configs, SharedState{},
                  Required<rules::DnsConfigs>{"configs", "configs"})
        .direct(),
    async_command("get_rule_rate_limits", &rule_settings::get_rule_rate_limits, SharedState{}).direct(),
    async_command("update_rule_rate_limits", &rule_settings::update_rule_rate_limits, SharedState{},
                  Required<rules::RateLimitStoreConfig>{"rateLimits", "rate_limits"})
        .direct(),
    async_command("get_rule_settings", &rule_settings::get_rule_settings, SharedState{}).direct(),
    async_command("update_rule_settings", &rule_settings::update_rule_settings, SharedState{},
                  Required<rules::RuleEngineSettings>{"settings", "settings"})
        .direct(),
    async_command("update_upstream", &forward_rules::update_upstream, SharedState{},
                  Optional<rules::DownstreamConfig>{"downstreamConfig", "downstream_config"})
        .doc("Update downstream proxy configuration"),
    async_command("update_dns", &forward_rules::update_dns, SharedState{},
                  Required<core::DnsResolverConfig>{"dnsConfig", "dns_config"})
        .doc("Update DNS resolver configuration"),
    async_command("update_bypass_list", &bypass::update_bypass_list, SharedState{},
                  Required<rules::BypassMode>{"bypassMode", "bypass_mode"})
        .doc("Update bypass list configuration"),
    async_command("get_bypass_list", &bypass::get_bypass_list, SharedState{})
        .doc("Get current bypass list configuration"),
    async_command("get_bypass_rules_store", &bypass::get_bypass_rules_store, SharedState{})
        .doc("Get full bypass rules store (mode + grouped rules)"),
    async_command("update_bypass_rules_store", &bypass::update_bypass_rules_store, SharedState{},
                  Required<rules::BypassRuleStore>{"bypassStore", "bypass_store"})
        .doc("Update bypass rules store (mode + grouped rules)"),
    async_command("update_downstream_list", &downstream::update_downstream_list, SharedState{},
                  Required<rules::BypassMode>{"downstreamMode", "downstream_mode"})
        .doc("Update downstream list configuration for downstream proxy usage"),
    async_command("get_downstream_list", &downstream::get_downstream_list, SharedState{})
        .doc("Get current downstream list configuration"),
    async_command("get_downstream_rules_store", &downstream::get_downstream_rules_store, SharedState{})
        .doc("Get full downstream rules store (mode + whitelist + blacklist + proxy)"),
    async_command("get_default_bypass_list", &bypass::get_default_bypass_list)
        .doc("Get default bypass list based on the operating system"),
    async_command("get_default_bypass_groups", &bypass::get_default_bypass_groups)
        .doc("Get default bypass groups based on the operating system"),
    async_command("test_bypass_rule", &bypass::test_bypass_rule, SharedState{}, Required<std::string>{"domain", "domain"})
        .doc("Test a domain against bypass rules"),
    async_command("validate_bypass_mode", &bypass::validate_bypass_mode,
                  Required<rules::BypassMode>{"bypassMode", "bypass_mode"})
        .doc("Validate bypass mode configuration"),
    async_command("validate_domain_pattern", &bypass::validate_domain_pattern,
                  Required<std::string>{"pattern", "pattern"})
        .doc("Validate and get pattern type information"),
    async_command("batch_test_bypass_rules", &bypass::batch_test_bypass_rules, SharedState{},
                  Required<std::vector<std::string>>{"domains", "domains"}),
    async_command("export_logs", &session_export::export_logs, SharedState{}, Required<std::string>{"path"},
                  Required<core::ExportFormat>{"format"})
        .doc("Export logs/sessions to a file"),
    async_command("refresh_tray_menu_command", &application::refresh_tray_menu_command, AppHandleParam{}).direct(),
    async_command("install_root_ca", &cert::install_root_ca, SharedState{})
        .doc("Install root CA certificate to system trust store\n"
             "12.8: install_root_ca command for certificate installation"),
    async_command("get_metrics", &application::get_metrics, SharedState{}).doc("Get performance metrics"),
    async_command("get_vantrel_dat_store_schema", &application::get_vantrel_dat_store_schema),
    async_command("get_config", &configuration::get_config, SharedState{}).doc("Get current proxy configuration"),
    async_command("update_config", &configuration::update_config, SharedState{}, Required<core::ProxyConfig>{"config"})
        .doc("Update proxy configuration"),
    async_command("confirm_exit", &application::confirm_exit, AppHandleParam{})
        .doc("Confirm app exit after user approval"),
    async_command("set_listen_local_only", &configuration::set_listen_local_only, SharedState{},
                  Required<bool>{"localOnly", "local_only"})
        .doc("Toggle listen address between LAN (0.0.0.0) and local only (127.0.0.1)"),
    async_command("subscribe_session_events", &events::subscribe_session_events, SharedState{},
                  Channel<core::SessionEvent>{"onEvent", "on_event"}, Optional<events::SessionEventForm>{"form"}),
    async_command("subscribe_system_proxy_events", &events::subscribe_system_proxy_events, SharedState{},
                  Channel<platform::SystemProxyStatus>{"onEvent", "on_event"})
        .doc("Subscribe to system proxy status updates"),
    async_command("subscribe_breakpoint_events", &events::subscribe_breakpoint_events, SharedState{},
                  Channel<core::breakpoint::BreakpointEvent>{"onEvent", "on_event"})
        .doc("订阅断点事件"),
    async_command("resolve_breakpoint", &breakpoint::resolve_breakpoint, SharedState{},
                  Required<core::breakpoint::BreakpointDecisionRequest>{"decision"})
        .doc("解析断点")
        .direct(),
    async_command("get_breakpoint_runtime_config", &breakpoint::get_breakpoint_runtime_config, SharedState{}),
    async_command("get_pending_breakpoint_hits", &breakpoint::get_pending_breakpoint_hits, SharedState{}).direct(),
    async_command("update_breakpoint_runtime_config", &breakpoint::update_breakpoint_runtime_config, SharedState{},
                  Required<core::breakpoint::BreakpointRuntimeConfig>{"config"}),
    async_command("list_connections", &connection::list_connections, SharedState{}).doc("List active connections"),
    async_command("list_all_connections", &connection::list_all_connections, SharedState{},
                  Optional<core::ConnectionFilter>{"filter"})
        .doc("List all connections with optional filtering"),
    async_command("get_connection", &connection::get_connection, SharedState{},
                  Required<std::string>{"connectionId", "connection_id"})
        .doc("Get a single connection by ID"),
    async_command("close_connection", &connection::close_connection, SharedState{},
                  Required<std::string>{"connectionId", "connection_id"})
        .doc("Close a connection by ID"),
    async_command("get_active_connections_count", &connection::get_active_connections_count, SharedState{})
        .doc("Get active connections count"),
    async_command("get_connection_stats", &connection::get_connection_stats, SharedState{}),
    inline_command("get_network_interfaces", &network::get_network_interfaces).doc("Get all network interfaces"),
    inline_command("get_network_info", &network::get_network_info).doc("Get network information summary"),
    inline_command("get_lan_ip", &network::get_lan_ip).doc("Get the primary LAN IP address"),
    async_command("test_forward_rule", &forward_rules::test_forward_rule, SharedState{},
                  Required<std::string>{"url", "url"})
        .doc("Test a URL against forward rules (using UI model compiled into runtime)"),
    async_command("send_request", &http_client::send_request, Required<http_client::SendRequestParams>{"params"})
        .doc("Send HTTP request with optional proxy support\n"
             "\n"
             "Proxy format:\n"
             "- HTTP proxy: http://user:password@proxy.example.com:8080\n"
             "- SOCKS5 proxy: socks5://user:password@proxy.example.com:1080"),
    async_command("get_domain_favicon", &favicon::get_domain_favicon,
                  Required<std::string>{"domainOrUrl", "domain_or_url"}),
    async_command("decompress_content", &session::decompress_content, StateIfAny{},
                  Required<std::vector<std::uint8_t>>{"body"}, Required<protocols::shared::ContentEncoding>{"encoding"}),
    async_command("get_available_browsers", &launch::get_available_browsers)
        .doc("获取当前设备上可用的 Chromium 浏览器。"),
    async_command("launch_chrome", &launch::launch_chrome, Required<launch::ChromeParams>{"params"})
        .doc("Launch Chrome with proxy configuration"),
    async_command("launch_edge", &launch::launch_edge, Required<launch::ChromeParams>{"params"})
        .doc("Launch Edge with proxy configuration."),
    async_command("launch_terminal", &launch::launch_terminal, Required<launch::TerminalParams>{"params"})
        .doc("Launch a new terminal with proxy environment variables"),
    async_command("launch_electron", &launch::launch_electron, Required<launch::ElectronParams>{"params"})
        .doc("Launch Electron application with proxy settings"),
    async_command("launch_electron_app", &launch::launch_electron_app, StateIfAny{},
                  Required<launch::ElectronAppParams>{"params"})
        .doc("Launch Electron application with path & proxy configuration"),
    async_command("launch_docker", &launch::launch_docker, Required<launch::DockerParams>{"params"})
        .doc("Show Docker container proxy configuration"),
    async_command("launch_jvm", &launch::launch_jvm, Required<launch::JvmParams>{"params"})
        .doc("Show JVM proxy configuration"),
    async_command("launch_automatic_setup", &launch::launch_automatic_setup, StateIfAny{},
                  Required<launch::AutomaticSetupParams>{"params"})
        .doc("Launch a new terminal with automatic proxy setup for common runtimes"),
    async_command("run_onboarding_curl", &launch::run_onboarding_curl, Required<launch::OnboardingCurlParams>{"params"}),
    async_command("prepare_existing_terminal_setup", &launch::prepare_existing_terminal_setup, StateIfAny{},
                  Required<launch::AutomaticSetupParams>{"params"})
        .doc("Prepare automatic setup scripts for an existing terminal without launching new terminal"),
    async_command("show_mobile_config", &launch::show_mobile_config, Required<launch::MobileConfigParams>{"params"})
        .doc("Show mobile device proxy configuration"),
    async_command("show_manual_config", &launch::show_manual_config, Required<launch::ManualConfigParams>{"params"})
        .doc("Show manual proxy configuration"),
};
static_assert(kCommands.names_are_distinct());
static_assert(kCommands.keys_follow_names(), "a payload key is the camelCase form of its parameter name");

}  // namespace

bool invoke_handler(CommandCall call) { return kCommands.invoke(std::move(call)); }

std::vector<std::string_view> command_names() {
  const auto names = kCommands.names();
  return {names.begin(), names.end()};
}

std::vector<CommandDescription> collect_command_specs(TypeRegistry& registry) {
  return describe_commands(kCommands, registry);
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace vantrel::app::api
