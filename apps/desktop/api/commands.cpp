#include "api/commands.hpp"

#include <fmt/format.h>

#include "api/application.hpp"
#include "api/breakpoints.hpp"
#include "api/cert.hpp"
#include "api/command_table.hpp"
#include "api/configuration.hpp"
#include "api/connections.hpp"
#include "api/export.hpp"
#include "api/network.hpp"
#include "api/proxy.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api {

namespace {

// Every command in the program's order; a command is added, renamed or
// retyped here and nowhere else.
constexpr CommandTable kCommands{
    async_command("start_proxy", &proxy::start_proxy, SharedState{}, Optional<core::ProxyConfig>{"config"}),
    async_command("stop_proxy", &proxy::stop_proxy, SharedState{}),
    async_command("restart_proxy", &proxy::restart_proxy, SharedState{}),
    async_command("set_proxy_paused", &proxy::set_proxy_paused, SharedState{}, Required<bool>{"paused"}),
    async_command("get_proxy_paused", &proxy::get_proxy_paused, SharedState{}),
    async_command("get_proxy_running", &proxy::get_proxy_running, SharedState{}),
    async_command("enable_system_proxy", &proxy::enable_system_proxy, SharedState{}, Optional<std::string>{"host"},
                  Optional<std::uint16_t>{"port"}),
    async_command("disable_system_proxy", &proxy::disable_system_proxy, SharedState{}),
    async_command("get_system_proxy_status", &proxy::get_system_proxy_status, SharedState{}),
    async_command("check_root_ca_status", &cert::check_root_ca_status, SharedState{},
                  Optional<crypto::KeychainLevel>{"keychainLevel"}),
    async_command("export_logs", &session_export::export_logs, SharedState{}, Required<std::string>{"path"},
                  Required<core::ExportFormat>{"format"}),
    async_command("install_root_ca", &cert::install_root_ca, SharedState{}),
    async_command("get_metrics", &application::get_metrics, SharedState{}),
    async_command("get_vantrel_dat_store_schema", &application::get_vantrel_dat_store_schema),
    async_command("get_config", &configuration::get_config, SharedState{}),
    async_command("update_config", &configuration::update_config, SharedState{}, Required<core::ProxyConfig>{"config"}),
    async_command("set_listen_local_only", &configuration::set_listen_local_only, SharedState{},
                  Required<bool>{"localOnly"}),
    async_command("resolve_breakpoint", &breakpoint::resolve_breakpoint, SharedState{},
                  Required<core::breakpoint::BreakpointDecisionRequest>{"decision"}),
    async_command("get_breakpoint_runtime_config", &breakpoint::get_breakpoint_runtime_config, SharedState{}),
    async_command("get_pending_breakpoint_hits", &breakpoint::get_pending_breakpoint_hits, SharedState{}),
    async_command("update_breakpoint_runtime_config", &breakpoint::update_breakpoint_runtime_config, SharedState{},
                  Required<core::breakpoint::BreakpointRuntimeConfig>{"config"}),
    async_command("list_connections", &connection::list_connections, SharedState{}),
    async_command("list_all_connections", &connection::list_all_connections, SharedState{},
                  Optional<core::ConnectionFilter>{"filter"}),
    async_command("get_connection", &connection::get_connection, SharedState{}, Required<std::string>{"connectionId"}),
    async_command("close_connection", &connection::close_connection, SharedState{},
                  Required<std::string>{"connectionId"}),
    async_command("get_active_connections_count", &connection::get_active_connections_count, SharedState{}),
    async_command("get_connection_stats", &connection::get_connection_stats, SharedState{}),
    inline_command("get_network_interfaces", &network::get_network_interfaces),
    inline_command("get_network_info", &network::get_network_info),
    inline_command("get_lan_ip", &network::get_lan_ip),
};
static_assert(kCommands.names_are_distinct());

}  // namespace

bool invoke_handler(CommandCall call) { return kCommands.invoke(std::move(call)); }

std::vector<std::string_view> command_names() {
  const auto names = kCommands.names();
  return {names.begin(), names.end()};
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace vantrel::app::api
