#include "api/breakpoints.hpp"

#include "utils/log.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::breakpoint {

namespace bp = core::breakpoint;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::commands");
  return logger;
}

}  // namespace

// The manager keeps its maps behind a short lock of its own and never waits
// under it, so these bodies call it directly.

utils::Awaitable<CommandResult<Unit>> resolve_breakpoint(std::shared_ptr<const ProxyState> state,
                                                         bp::BreakpointDecisionRequest decision) {
  // The manager logs the decision (the names of the patch's fields, never
  // their values) before it looks for the hit.
  auto resolved = state->breakpoint_manager->resolve(std::move(decision));
  if (!resolved) co_return std::unexpected(resolved.error().to_string());
  co_return Unit{};
}

utils::Awaitable<CommandResult<std::vector<bp::BreakpointHitEvent>>> get_pending_breakpoint_hits(
    std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_pending_breakpoint_hits command invoked");
  co_return state->breakpoint_manager->list_pending_hits();
}

utils::Awaitable<CommandResult<bp::BreakpointRuntimeConfig>> get_breakpoint_runtime_config(
    std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_breakpoint_runtime_config command invoked");
  co_return state->breakpoint_manager->runtime_config();
}

utils::Awaitable<CommandResult<Unit>> update_breakpoint_runtime_config(std::shared_ptr<const ProxyState> state,
                                                                       bp::BreakpointRuntimeConfig config) {
  VANTREL_LOG_INFO(log(), "update_breakpoint_runtime_config command invoked: max_pending={}", config.max_pending);
  if (config.max_pending == 0) {
    VANTREL_LOG_WARN(log(), "update_breakpoint_runtime_config received max_pending=0, fallback to default {}",
                     kDefaultMaxPending);
    config.max_pending = kDefaultMaxPending;
  }
  state->breakpoint_manager->update_runtime_config(config);
  co_return Unit{};
}

}  // namespace vantrel::app::api::breakpoint
