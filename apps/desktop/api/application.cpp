#include "api/application.hpp"

#include <atomic>

#include "utils/log.hpp"
#include "utils/process_registry.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::application {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::commands");
  return logger;
}

// Process-wide, in the registry so that each test starts unconfirmed.
struct ExitConfirmed {
  std::atomic<bool> value{false};
};

std::atomic<bool>& exit_confirmed_flag() noexcept { return utils::process_registry().get<ExitConfirmed>().value; }

}  // namespace

bool exit_confirmed() noexcept { return exit_confirmed_flag().load(); }

utils::Awaitable<CommandResult<Unit>> confirm_exit(std::shared_ptr<AppHandle> app) {
  exit_confirmed_flag().store(true);
  co_await app->run_exit_cleanup();
  app->request_exit(0);
  co_return Unit{};
}

utils::Awaitable<CommandResult<Unit>> refresh_tray_menu_command(std::shared_ptr<AppHandle> app) {
  auto refreshed = co_await app->refresh_tray_menu();
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return Unit{};
}

utils::Awaitable<CommandResult<metrics::MetricsSnapshot>> get_metrics(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_metrics command invoked");
  std::shared_ptr<metrics::Metrics> counters;
  {
    auto guard = co_await state->proxy->mutex.lock();
    counters = state->proxy->manager->metrics();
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
