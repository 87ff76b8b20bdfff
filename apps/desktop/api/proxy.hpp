// The proxy control commands: start, stop and restart the listener, ask
// whether it runs, pause and resume interception. Each holds the proxy
// manager's mutex for the whole of its manager operations, so they run one
// after another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/results.hpp"
#include "core/config.hpp"
#include "proxy_state.hpp"

namespace vantrel::app::api::proxy {

// Starts the listener from the manager's configuration and then stores
// `config` (or the configuration read before the start) with the port the
// listener took. The port listened on, or the start's error text; a failed
// store after a good start is "Failed to update config: {}" with the
// listener left running.
utils::Awaitable<CommandResult<std::uint16_t>> start_proxy(std::shared_ptr<const ProxyState> state,
                                                           std::optional<core::ProxyConfig> config);
utils::Awaitable<CommandResult<Unit>> stop_proxy(std::shared_ptr<const ProxyState> state);
// Failures of the stop or the start are only logged.
utils::Awaitable<CommandResult<Unit>> restart_proxy(std::shared_ptr<const ProxyState> state);
// Whether this process runs a listener of its own (not one it attached to).
utils::Awaitable<CommandResult<bool>> get_proxy_running(std::shared_ptr<const ProxyState> state);
// The flag as read back after setting it.
utils::Awaitable<CommandResult<bool>> set_proxy_paused(std::shared_ptr<const ProxyState> state, bool paused);
utils::Awaitable<CommandResult<bool>> get_proxy_paused(std::shared_ptr<const ProxyState> state);

// The desktop's system proxy: pointed at this program (at `host`:`port` when
// given), given back, and read. The manager's lock is held only to read the
// settings, never across the desktop calls.
utils::Awaitable<CommandResult<Unit>> enable_system_proxy(std::shared_ptr<const ProxyState> state,
                                                          std::optional<std::string> host,
                                                          std::optional<std::uint16_t> port);
utils::Awaitable<CommandResult<Unit>> disable_system_proxy(std::shared_ptr<const ProxyState> state);
utils::Awaitable<CommandResult<platform::SystemProxyStatus>> get_system_proxy_status(
    std::shared_ptr<const ProxyState> state);

}  // namespace vantrel::app::api::proxy
