// `vantrel --headless`: the proxy core without a window. It assembles the core,
// starts the proxy when the stored settings say so, runs until SIGINT or
// SIGTERM and cleans up once before the process ends.
#pragma once

#include <memory>
#include <optional>

#include "core/breakpoint/manager.hpp"
#include "core/config_store.hpp"
#include "core/hooks_persistence.hpp"
#include "core/proxy_manager.hpp"
#include "core/services.hpp"
#include "utils/async_mutex.hpp"

namespace vantrel::app {

// The manager and the mutex every user of it holds for the time of its use.
struct LockedProxyManager {
  explicit LockedProxyManager(std::shared_ptr<core::ProxyManager> m) : manager(std::move(m)) {}
  utils::AsyncMutex mutex;
  std::shared_ptr<core::ProxyManager> manager;
};

// What the program reaches the core through once it is assembled.
struct ProxyState {
  std::shared_ptr<LockedProxyManager> manager;
  core::SessionEventSender session_events;
  std::shared_ptr<core::breakpoint::BreakpointManager> breakpoint_manager;
  std::shared_ptr<core::ConfigPersistence> config_store;
  // The services the connections are served from, with the group of
  // background tasks the exit ends.
  core::SharedServices services;
};

// Assembles the core, installs the process-wide settings store and breakpoint
// manager, logs the summary and starts the proxy when `enabled` is set. None
// when the assembly failed (logged). The first sender goes to the session
// hooks, the second into the state.
utils::Awaitable<std::optional<ProxyState>> init_core_services(core::SessionEventSender for_hooks,
                                                               core::SessionEventSender for_state);

// Runs at most once per process; later calls only log that they skip. Stops
// this process's own listener (which releases the lock file); a listener of
// another instance that this one merely attached to is left running.
utils::Awaitable<void> cleanup_before_exit(std::optional<ProxyState> state);

// The whole headless run; the process's exit code.
int run_headless();

}  // namespace vantrel::app
