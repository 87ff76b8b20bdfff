#include "api/configuration.hpp"

#include "utils/log.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::configuration {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::commands");
  return logger;
}

}  // namespace

utils::Awaitable<CommandResult<core::ProxyConfig>> get_config(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_config command invoked");
  auto guard = co_await state->proxy->mutex.lock();
  co_return co_await state->proxy->manager->get_config();
}

utils::Awaitable<CommandResult<Unit>> update_config(std::shared_ptr<const ProxyState> state,
                                                    core::ProxyConfig config) {
  VANTREL_LOG_INFO(log(), "update_config command invoked");
  auto guard = co_await state->proxy->mutex.lock();
  const auto updated = co_await state->proxy->manager->update_config(std::move(config));
  if (!updated) co_return std::unexpected("Failed to update config: " + updated.error().to_string());
  co_return Unit{};
}

utils::Awaitable<CommandResult<core::ProxyConfig>> set_listen_local_only(std::shared_ptr<const ProxyState> state,
                                                                         bool local_only) {
  VANTREL_LOG_INFO(log(), "set_listen_local_only command invoked: {}", local_only);
  auto guard = co_await state->proxy->mutex.lock();
  core::ProxyManager& manager = *state->proxy->manager;
  core::ProxyConfig config = co_await manager.get_config();
  config.host = local_only ? "127.0.0.1" : "0.0.0.0";
  const auto updated = co_await manager.update_config(config);
  if (!updated) co_return std::unexpected("Failed to update listen address: " + updated.error().to_string());
  (void)co_await manager.restart_after_listen_change();
  co_return config;
}

}  // namespace vantrel::app::api::configuration
