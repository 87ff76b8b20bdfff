// The breakpoint commands of the breakpoints window: the hits that wait for a
// decision, the answer to one of them, and the limit on how many may wait at
// once. They work on the one breakpoint manager the engines hold their
// messages in, never on the proxy manager, so they do not take its mutex.
#pragma once

#include <memory>
#include <vector>

#include "api/results.hpp"
#include "core/breakpoint/events.hpp"
#include "proxy_state.hpp"

namespace vantrel::app::api::breakpoint {

// The limit a `max_pending` of 0 stands for: the one the manager starts with.
inline constexpr std::uint64_t kDefaultMaxPending = 5;

// Hands the decision to the waiting hit. A hit answered already, timed out or
// never held: "Breakpoint hit not found or already resolved"; of two answers
// to one hit exactly one gets through.
utils::Awaitable<CommandResult<Unit>> resolve_breakpoint(std::shared_ptr<const ProxyState> state,
                                                         core::breakpoint::BreakpointDecisionRequest decision);
// The waiting hits, highest priority first, then oldest first.
utils::Awaitable<CommandResult<std::vector<core::breakpoint::BreakpointHitEvent>>> get_pending_breakpoint_hits(
    std::shared_ptr<const ProxyState> state);
utils::Awaitable<CommandResult<core::breakpoint::BreakpointRuntimeConfig>> get_breakpoint_runtime_config(
    std::shared_ptr<const ProxyState> state);
// Applies to hits that arrive afterwards; 0 stores kDefaultMaxPending. Held
// until the program ends, never saved.
utils::Awaitable<CommandResult<Unit>> update_breakpoint_runtime_config(
    std::shared_ptr<const ProxyState> state, core::breakpoint::BreakpointRuntimeConfig config);

}  // namespace vantrel::app::api::breakpoint
