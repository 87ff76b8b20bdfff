#include "api/commands.hpp"

#include <fmt/format.h>

#include "api/application.hpp"
#include "api/bypass_commands.hpp"
#include "api/cert.hpp"
#include "api/command_table.hpp"
#include "api/configuration.hpp"
#include "api/downstream.hpp"
#include "api/forward_rules_commands.hpp"
#include "api/network.hpp"
#include "api/proxy.hpp"
#include "api/rule_settings.hpp"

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
    async_command("get_forward_rules_config", &forward_rules::get_forward_rules_config, SharedState{}),
    async_command("update_forward_rules_config", &forward_rules::update_forward_rules_config, SharedState{},
                  Required<std::vector<rules::ForwardRuleConfig>>{"rules"}),
    async_command("upsert_forward_rule_config", &forward_rules::upsert_forward_rule_config, SharedState{},
                  Required<rules::ForwardRuleConfig>{"rule"}),
    async_command("delete_forward_rule_config", &forward_rules::delete_forward_rule_config, SharedState{},
                  Required<std::string>{"id"}),
    async_command("get_rule_dns_configs", &rule_settings::get_rule_dns_configs, SharedState{}),
    async_command("update_rule_dns_configs", &rule_settings::update_rule_dns_configs, SharedState{},
                  Required<rules::DnsConfigs>{"configs"}),
    async_command("get_rule_rate_limits", &rule_settings::get_rule_rate_limits, SharedState{}),
    async_command("update_rule_rate_limits", &rule_settings::update_rule_rate_limits, SharedState{},
                  Required<rules::RateLimitStoreConfig>{"rateLimits"}),
    async_command("get_rule_settings", &rule_settings::get_rule_settings, SharedState{}),
    async_command("update_rule_settings", &rule_settings::update_rule_settings, SharedState{},
                  Required<rules::RuleEngineSettings>{"settings"}),
    async_command("update_upstream", &forward_rules::update_upstream, SharedState{},
                  Optional<rules::DownstreamConfig>{"downstreamConfig"}),
    async_command("update_dns", &forward_rules::update_dns, SharedState{},
                  Required<core::DnsResolverConfig>{"dnsConfig"}),
    async_command("update_bypass_list", &bypass::update_bypass_list, SharedState{},
                  Required<rules::BypassMode>{"bypassMode"}),
    async_command("get_bypass_list", &bypass::get_bypass_list, SharedState{}),
    async_command("get_bypass_rules_store", &bypass::get_bypass_rules_store, SharedState{}),
    async_command("update_bypass_rules_store", &bypass::update_bypass_rules_store, SharedState{},
                  Required<rules::BypassRuleStore>{"bypassStore"}),
    async_command("update_downstream_list", &downstream::update_downstream_list, SharedState{},
                  Required<rules::BypassMode>{"downstreamMode"}),
    async_command("get_downstream_list", &downstream::get_downstream_list, SharedState{}),
    async_command("get_downstream_rules_store", &downstream::get_downstream_rules_store, SharedState{}),
    async_command("get_default_bypass_list", &bypass::get_default_bypass_list),
    async_command("get_default_bypass_groups", &bypass::get_default_bypass_groups),
    async_command("test_bypass_rule", &bypass::test_bypass_rule, SharedState{}, Required<std::string>{"domain"}),
    async_command("validate_bypass_mode", &bypass::validate_bypass_mode, Required<rules::BypassMode>{"bypassMode"}),
    async_command("validate_domain_pattern", &bypass::validate_domain_pattern, Required<std::string>{"pattern"}),
    async_command("batch_test_bypass_rules", &bypass::batch_test_bypass_rules, SharedState{},
                  Required<std::vector<std::string>>{"domains"}),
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
    async_command("test_forward_rule", &forward_rules::test_forward_rule, SharedState{}, Required<std::string>{"url"}),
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
