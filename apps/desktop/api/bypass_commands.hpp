// The bypass-list commands: read the list (stored, or live without a store),
// replace it as one plain list or as the whole grouped store (live at once,
// then stored), and the default groups. The testers of the live list and the
// pattern checks are here too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/bypass.hpp"
#include "api/results.hpp"
#include "proxy_state.hpp"
#include "rules/bypass.hpp"
#include "rules/bypass_store.hpp"

namespace vantrel::app::api::bypass {

utils::Awaitable<CommandResult<rules::BypassMode>> get_bypass_list(std::shared_ptr<const ProxyState> state);
// "Failed to update bypass list: {}" for refused patterns (nothing changes);
// "Failed to persist bypass configuration: {}" when the document does not
// take the list that is already live.
utils::Awaitable<CommandResult<Unit>> update_bypass_list(std::shared_ptr<const ProxyState> state,
                                                         rules::BypassMode bypass_mode);
// The stored section with its patterns re-derived; the default store without
// a store or a document.
utils::Awaitable<CommandResult<rules::BypassRuleStore>> get_bypass_rules_store(
    std::shared_ptr<const ProxyState> state);
// Only the patterns the live list takes are checked ("Bypass rules validation
// failed: {}"); the rest is stored as received.
utils::Awaitable<CommandResult<Unit>> update_bypass_rules_store(std::shared_ptr<const ProxyState> state,
                                                                rules::BypassRuleStore bypass_store);
utils::Awaitable<CommandResult<std::vector<std::string>>> get_default_bypass_list();

// The live list's verdict on a host (a host, host:port or URL), judged on one
// copy of the list.
utils::Awaitable<CommandResult<BypassTestResult>> test_bypass_rule(std::shared_ptr<const ProxyState> state,
                                                                   std::string domain);
utils::Awaitable<CommandResult<std::vector<BatchBypassTestResult>>> batch_test_bypass_rules(
    std::shared_ptr<const ProxyState> state, std::vector<std::string> domains);
// True, or "Bypass mode validation failed: {}" with the first refused pattern.
utils::Awaitable<CommandResult<bool>> validate_bypass_mode(rules::BypassMode bypass_mode);
// The kind the text's form gives, the text taken exactly as sent.
utils::Awaitable<CommandResult<PatternTypeInfo>> validate_domain_pattern(std::string pattern);
utils::Awaitable<CommandResult<std::vector<rules::BypassRuleGroup>>> get_default_bypass_groups();

}  // namespace vantrel::app::api::bypass
