// The rule settings that live only in the settings document: the DNS host
// tables of the rules, the global rate limits and the rule-engine settings.
// A getter reads its section (the defaults without a store); an update
// replaces its section whole, and the store's save puts it in force for the
// connections accepted afterwards.
#pragma once

#include <memory>

#include "api/results.hpp"
#include "proxy_state.hpp"
#include "rules/dns.hpp"
#include "rules/forward_config.hpp"
#include "rules/speed_limits.hpp"

namespace vantrel::app::api::rule_settings {

// "Failed to load rule store: {}" when the document does not load.
utils::Awaitable<CommandResult<rules::DnsConfigs>> get_rule_dns_configs(std::shared_ptr<const ProxyState> state);
// "Config store is not available" without a store; "Failed to persist DNS
// configs: {}" when the save fails.
utils::Awaitable<CommandResult<Unit>> update_rule_dns_configs(std::shared_ptr<const ProxyState> state,
                                                              rules::DnsConfigs configs);
utils::Awaitable<CommandResult<rules::RateLimitStoreConfig>> get_rule_rate_limits(
    std::shared_ptr<const ProxyState> state);
utils::Awaitable<CommandResult<Unit>> update_rule_rate_limits(std::shared_ptr<const ProxyState> state,
                                                              rules::RateLimitStoreConfig rate_limits);
utils::Awaitable<CommandResult<rules::RuleEngineSettings>> get_rule_settings(std::shared_ptr<const ProxyState> state);
utils::Awaitable<CommandResult<Unit>> update_rule_settings(std::shared_ptr<const ProxyState> state,
                                                           rules::RuleEngineSettings settings);

}  // namespace vantrel::app::api::rule_settings
