// The forward-rule commands: read the stored list, replace it, upsert or
// delete one rule (each change stored first, then live for the next request),
// test a URL against the live list; and the updates of the downstream proxy
// and of the resolver settings, live first and then stored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/forward_rules.hpp"
#include "api/results.hpp"
#include "core/config.hpp"
#include "proxy_state.hpp"
#include "rules/forward_config.hpp"
#include "rules/proxy.hpp"

namespace vantrel::app::api::forward_rules {

// "Failed to load forward rules config: {}" on failure; likewise below with
// "Failed to update", "Failed to upsert" and "Failed to delete".
utils::Awaitable<CommandResult<std::vector<rules::ForwardRuleConfig>>> get_forward_rules_config(
    std::shared_ptr<const ProxyState> state);
utils::Awaitable<CommandResult<Unit>> update_forward_rules_config(std::shared_ptr<const ProxyState> state,
                                                                  std::vector<rules::ForwardRuleConfig> rules);
utils::Awaitable<CommandResult<Unit>> upsert_forward_rule_config(std::shared_ptr<const ProxyState> state,
                                                                 rules::ForwardRuleConfig rule);
utils::Awaitable<CommandResult<Unit>> delete_forward_rule_config(std::shared_ptr<const ProxyState> state,
                                                                 std::string id);

// The rule of the live list a GET of the URL selects. A text that is no
// absolute URL: "Failed to parse URL: {}".
utils::Awaitable<CommandResult<ForwardRuleTestResult>> test_forward_rule(std::shared_ptr<const ProxyState> state,
                                                                         std::string url);

// None disables the downstream proxy. A refused setting changes nothing; a
// store failure leaves the new proxy in use, unsaved.
utils::Awaitable<CommandResult<Unit>> update_upstream(std::shared_ptr<const ProxyState> state,
                                                      std::optional<rules::DownstreamConfig> downstream_config);
utils::Awaitable<CommandResult<Unit>> update_dns(std::shared_ptr<const ProxyState> state,
                                                 core::DnsResolverConfig dns_config);

}  // namespace vantrel::app::api::forward_rules
