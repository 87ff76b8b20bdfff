#include "api/downstream.hpp"

#include <utility>

#include "api/failure_texts.hpp"
#include "utils/log.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::downstream {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::bypass");
  return logger;
}

}  // namespace

utils::Awaitable<CommandResult<rules::BypassMode>> get_downstream_list(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_downstream_list command invoked");
  if (state->config_store) {
    auto document = co_await state->config_store->load_snapshot();
    if (document) co_return rules::downstream_mode_from_store(document->downstream_rules);
  }
  auto guard = co_await state->proxy->mutex.lock();
  co_return state->proxy->manager->downstream_config();
}

utils::Awaitable<CommandResult<Unit>> update_downstream_list(std::shared_ptr<const ProxyState> state,
                                                             rules::BypassMode downstream_mode) {
  VANTREL_LOG_INFO(log(), "update_downstream_list command invoked");
  auto edit = [mode = downstream_mode](core::VantrelDatStore& document) -> utils::Result<void> {
    rules::downstream_store_from_mode(document.downstream_rules, mode);
    return {};
  };
  auto guard = co_await state->proxy->mutex.lock();
  auto updated = co_await state->proxy->manager->update_downstream_list(std::move(downstream_mode));
  if (!updated) co_return std::unexpected(failure_text("Failed to update downstream list: ", updated.error()));
  if (!state->config_store) co_return Unit{};
  auto saved = co_await state->config_store->edit_snapshot(std::move(edit));
  if (!saved) {
    co_return std::unexpected(
        running_not_saved_text("Failed to persist downstream configuration: ", saved.error().error));
  }
  co_return Unit{};
}

utils::Awaitable<CommandResult<rules::DownstreamRuleStore>> get_downstream_rules_store(
    std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_downstream_rules_store command invoked");
  if (state->config_store) {
    auto document = co_await state->config_store->load_snapshot();
    if (document) co_return std::move(document->downstream_rules);
  }
  co_return rules::DownstreamRuleStore{};
}

}  // namespace vantrel::app::api::downstream
