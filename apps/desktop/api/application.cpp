#include "api/application.hpp"

#include "utils/log.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::application {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::commands");
  return logger;
}

}  // namespace

utils::Awaitable<CommandResult<metrics::MetricsSnapshot>> get_metrics(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_metrics command invoked");
  std::shared_ptr<metrics::Metrics> counters;
  {
    auto guard = co_await state->manager->mutex.lock();
    counters = state->manager->manager->metrics();
  }
  if (!counters) co_return metrics::MetricsSnapshot{};
  co_return counters->snapshot();
}

core::VantrelDatStore default_document_schema() {
  core::VantrelDatStore document;
  document.proxy_config = core::PersistedConfig{};
  document.forward_rules.clear();
  document.bypass_rules = rules::BypassRuleStore::default_store();
  document.downstream_rules = rules::DownstreamRuleStore{};
  return document;
}

utils::Awaitable<CommandResult<core::VantrelDatStore>> get_vantrel_dat_store_schema() {
  co_return default_document_schema();
}

}  // namespace vantrel::app::api::application
