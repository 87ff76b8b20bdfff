// `vantrel --headless`: the proxy core without a window. It assembles the core,
// starts the proxy when the stored settings say so, runs until SIGINT or
// SIGTERM and cleans up once before the process ends.
#pragma once

#include <memory>
#include <optional>

#include "core/hooks_persistence.hpp"
#include "platform/app_config.hpp"
#include "proxy_state.hpp"
#include "shell/app_context.hpp"
#include "utils/stream.hpp"

namespace vantrel::app {

// Assembles the core, installs the process-wide settings store and breakpoint
// manager, logs the summary and starts the proxy when `enabled` is set. None
// when the assembly failed (logged). The first sender goes to the session
// hooks, the second into the state; the state keeps the system proxy sender.
// With an application, the state is registered in its registry before the
// proxy starts; the system-proxy monitor starts in any case, the tray's
// refreshes when there is a shell (one more after the automatic start).
utils::Awaitable<std::optional<ProxyState>> init_core_services(core::SessionEventSender for_hooks,
                                                               core::SessionEventSender for_state,
                                                               core::SystemProxySender system_proxy,
                                                               shell::AppRef app = nullptr);

// Runs at most once per process; later calls only log that they skip. Stops
// this process's own listener (which releases the lock file); a listener of
// another instance that this one merely attached to is left running.
utils::Awaitable<void> cleanup_before_exit(std::optional<ProxyState> state);

// The whole headless run; the process's exit code.
int run_headless(const platform::AppConfig& config);

}  // namespace vantrel::app
