// What the commands reach the core through once it is assembled: the proxy
// manager behind the one mutex its users hold, the event senders, the
// breakpoint manager and the settings store.
#pragma once

#include <memory>

#include "core/breakpoint/manager.hpp"
#include "core/config_store.hpp"
#include "core/proxy_manager.hpp"
#include "core/recorder/hooks_persistence.hpp"
#include "core/services.hpp"
#include "core/system_proxy_control.hpp"
#include "platform/system_proxy.hpp"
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
  // The proxy: its manager and the lock held around each use of it
  // (`proxy->mutex`, `proxy->manager`).
  std::shared_ptr<LockedProxyManager> proxy{};
  core::SessionEventSender session_events;
  // Every change of the system proxy status is published here.
  core::SystemProxySender system_proxy_events;
  // Where the desktop's system proxy setting lives (GNOME's settings or a
  // file of our own), and the user's setting from before it pointed here.
  core::SystemProxyAccess system_proxy{};
  std::shared_ptr<core::breakpoint::BreakpointManager> breakpoint_manager{};
  std::shared_ptr<core::ConfigPersistence> config_store{};
  // The services the connections are served from, with the group of
  // background tasks the exit ends.
  core::SharedServices services{};
};

}  // namespace vantrel::app
