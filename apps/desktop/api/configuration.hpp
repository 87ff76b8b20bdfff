// The configuration commands: read and replace the proxy's settings, and move
// the listener between loopback only and every interface. A plain update
// never moves the listener; the change of the listen address restarts it.
#pragma once

#include <memory>

#include "api/results.hpp"
#include "core/config.hpp"
#include "proxy_state.hpp"

namespace vantrel::app::api::configuration {

utils::Awaitable<CommandResult<core::ProxyConfig>> get_config(std::shared_ptr<const ProxyState> state);
// Validated, applied and stored; "Failed to update config: {}" otherwise.
utils::Awaitable<CommandResult<Unit>> update_config(std::shared_ptr<const ProxyState> state,
                                                    core::ProxyConfig config);
// Listens on "127.0.0.1" or "0.0.0.0" from now on and restarts the listener
// (also one that was stopped); the settings as applied.
utils::Awaitable<CommandResult<core::ProxyConfig>> set_listen_local_only(std::shared_ptr<const ProxyState> state,
                                                                         bool local_only);

}  // namespace vantrel::app::api::configuration
