// The downstream-list commands: which destinations the downstream proxy
// carries. The list is read from the document (live without a store) and
// replaced live first, then stored; the stored proxy itself is never touched.
#pragma once

#include <memory>

#include "api/results.hpp"
#include "proxy_state.hpp"
#include "rules/bypass.hpp"
#include "rules/proxy.hpp"

namespace vantrel::app::api::downstream {

utils::Awaitable<CommandResult<rules::BypassMode>> get_downstream_list(std::shared_ptr<const ProxyState> state);
// "Failed to update downstream list: {}" for refused patterns (nothing
// changes); "Failed to persist downstream configuration: {}" when the
// document does not take the list that is already live.
utils::Awaitable<CommandResult<Unit>> update_downstream_list(std::shared_ptr<const ProxyState> state,
                                                             rules::BypassMode downstream_mode);
// The stored section as it is; the empty store without a store or a document.
utils::Awaitable<CommandResult<rules::DownstreamRuleStore>> get_downstream_rules_store(
    std::shared_ptr<const ProxyState> state);

}  // namespace vantrel::app::api::downstream
