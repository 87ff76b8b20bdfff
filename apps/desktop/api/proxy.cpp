#include "api/proxy.hpp"

#include <fmt/format.h>

#include "duration_text.hpp"
#include "utils/debug_format.hpp"
#include "utils/log.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::proxy {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::proxy");
  return logger;
}

utils::Awaitable<core::ProxyConfig> current_config(const ProxyState& state) {
  auto guard = co_await state.proxy->mutex.lock();
  co_return co_await state.proxy->manager->get_config();
}

}  // namespace

utils::Awaitable<CommandResult<std::uint16_t>> start_proxy(std::shared_ptr<const ProxyState> state,
                                                           std::optional<core::ProxyConfig> config) {
  VANTREL_LOG_INFO(log(), "start_proxy command invoked");
  auto guard = co_await state->proxy->mutex.lock();
  core::ProxyManager& manager = *state->proxy->manager;
  core::ProxyConfig chosen;
  if (config) {
    chosen = std::move(*config);
  } else {
    chosen = co_await manager.get_config();
  }
  // The upstream password prints as "***".
  VANTREL_LOG_DEBUG(log(), "proxy config: {}", utils::debug::to_string(chosen, true));
  const auto port = co_await manager.start();
  if (!port) co_return std::unexpected(port.error().to_string());
  // A start that moved to a later port (the configured one was busy) saved
  // the port it took; storing the chosen settings must not put the busy one
  // back. A port another instance listens on is not this process's to store.
  if (manager.is_running()) chosen.port = *port;
  // Switched on by the user: the next start starts it too.
  chosen.enabled = true;
  const auto updated = co_await manager.update_config(std::move(chosen));
  if (!updated) co_return std::unexpected("Failed to update config: " + updated.error().to_string());
  co_return *port;
}

utils::Awaitable<CommandResult<Unit>> stop_proxy(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_INFO(log(), "stop_proxy command invoked");
  auto guard = co_await state->proxy->mutex.lock();
  core::ProxyManager& manager = *state->proxy->manager;
  const auto stopped = co_await manager.stop();
  if (!stopped) co_return std::unexpected(stopped.error().to_string());
  // Switched off by the user: the next start leaves it off.
  core::ProxyConfig config = co_await manager.get_config();
  if (!config.enabled) co_return Unit{};
  config.enabled = false;
  const auto updated = co_await manager.update_config(std::move(config));
  if (!updated) co_return std::unexpected("Failed to update config: " + updated.error().to_string());
  co_return Unit{};
}

utils::Awaitable<CommandResult<Unit>> restart_proxy(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_INFO(log(), "restart_proxy command invoked");
  auto guard = co_await state->proxy->mutex.lock();
  (void)co_await state->proxy->manager->restart_after_listen_change();
  co_return Unit{};
}

utils::Awaitable<CommandResult<bool>> get_proxy_running(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_proxy_running command invoked");
  auto guard = co_await state->proxy->mutex.lock();
  co_return state->proxy->manager->is_running();
}

utils::Awaitable<CommandResult<bool>> set_proxy_paused(std::shared_ptr<const ProxyState> state, bool paused) {
  VANTREL_LOG_INFO(log(), "set_proxy_paused command invoked: {}", paused);
  auto guard = co_await state->proxy->mutex.lock();
  state->proxy->manager->set_paused(paused);
  co_return state->proxy->manager->is_paused();
}

utils::Awaitable<CommandResult<bool>> get_proxy_paused(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_proxy_paused command invoked");
  auto guard = co_await state->proxy->mutex.lock();
  co_return state->proxy->manager->is_paused();
}

utils::Awaitable<CommandResult<Unit>> enable_system_proxy(std::shared_ptr<const ProxyState> state,
                                                          std::optional<std::string> host,
                                                          std::optional<std::uint16_t> port) {
  VANTREL_LOG_INFO(log(), "enable_system_proxy command invoked");
  core::ProxyConfig config = co_await current_config(*state);
  auto enabled = co_await core::enable_system_proxy_inner(std::move(config), std::move(host), port,
                                                          state->system_proxy, state->system_proxy_events);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  co_return Unit{};
}

utils::Awaitable<CommandResult<Unit>> disable_system_proxy(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_INFO(log(), "disable_system_proxy command invoked");
  core::ProxyConfig config = co_await current_config(*state);
  auto disabled = co_await core::disable_system_proxy_inner(config, state->system_proxy, state->system_proxy_events);
  if (!disabled) co_return std::unexpected(std::move(disabled.error()));
  if (*disabled) co_return Unit{};
  // Left alone: off already is what was asked; anything else is the user's
  // own setting, and the answer says so rather than claim it is off.
  auto status = co_await core::get_system_proxy_status_inner(config, state->system_proxy.facility);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!status->enabled) co_return Unit{};
  co_return std::unexpected(fmt::format(
      "System proxy left as it is: it points at {}, not at this program ({})",
      status->proxy_address ? *status->proxy_address : std::string("an unusable address"),
      core::own_proxy_address(config)));
}

utils::Awaitable<CommandResult<platform::SystemProxyStatus>> get_system_proxy_status(
    std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_system_proxy_status command invoked");
  const auto began = std::chrono::steady_clock::now();
  core::ProxyConfig config = co_await current_config(*state);
  auto status = co_await core::get_system_proxy_status_inner(std::move(config), state->system_proxy.facility);
  VANTREL_LOG_DEBUG(log(), "get_system_proxy_status command finished in {}",
                    duration_text(std::chrono::steady_clock::now() - began));
  co_return status;
}

}  // namespace vantrel::app::api::proxy
