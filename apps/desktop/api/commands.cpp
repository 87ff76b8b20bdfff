#include "api/commands.hpp"

#include <fmt/format.h>

#include "api/application.hpp"
#include "api/cert.hpp"
#include "api/command_table.hpp"
#include "api/configuration.hpp"
#include "api/network.hpp"
#include "api/proxy.hpp"
#include "api/sessions.hpp"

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
    async_command("list_sessions", &session::list_sessions, SharedState{}, Optional<core::SessionFilter>{"filter"}),
    async_command("update_session", &session::update_session, SharedState{}, Required<std::string>{"sessionId"},
                  Required<core::SessionUpdate>{"update"}),
    async_command("get_session_detail", &session::get_session_detail, SharedState{},
                  Required<std::string>{"sessionId"}),
    async_command("get_session_body", &session::get_session_body, SharedState{}, Required<std::string>{"sessionId"},
                  Required<core::BodyType>{"bodyType"}),
    async_command("export_session_body_to_directory", &session::export_session_body_to_directory, SharedState{},
                  Required<std::string>{"sessionId"}, Required<core::BodyType>{"bodyType"},
                  Required<std::string>{"targetDir"}),
    async_command("clear_sessions", &session::clear_sessions, SharedState{}),
    async_command("clear_unsaved_sessions", &session::clear_unsaved_sessions, SharedState{}),
    async_command("get_domain_stats", &session::get_domain_stats, SharedState{}),
    async_command("get_process_stats", &session::get_process_stats, SharedState{}),
    async_command("get_device_stats", &session::get_device_stats, SharedState{}),
    async_command("get_matched_rule_stats", &session::get_matched_rule_stats, SharedState{}),
    async_command("get_dns_source_stats", &session::get_dns_source_stats, SharedState{}),
    async_command("delete_session", &session::delete_session, SharedState{}, Required<std::string>{"sessionId"}),
    async_command("install_root_ca", &cert::install_root_ca, SharedState{}),
    async_command("get_metrics", &application::get_metrics, SharedState{}),
    async_command("get_vantrel_dat_store_schema", &application::get_vantrel_dat_store_schema),
    async_command("get_config", &configuration::get_config, SharedState{}),
    async_command("update_config", &configuration::update_config, SharedState{}, Required<core::ProxyConfig>{"config"}),
    async_command("set_listen_local_only", &configuration::set_listen_local_only, SharedState{},
                  Required<bool>{"localOnly"}),
    inline_command("get_network_interfaces", &network::get_network_interfaces),
    inline_command("get_network_info", &network::get_network_info),
    inline_command("get_lan_ip", &network::get_lan_ip),
    inline_command("decompress_content", &session::decompress_content, Required<std::vector<std::uint8_t>>{"body"},
                   Required<protocols::shared::ContentEncoding>{"encoding"}),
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
