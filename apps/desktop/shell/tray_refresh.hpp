// Keeping the program's view of the desktop's proxy setting, and the tray
// menu, in step with it. The setting can be changed by this program (tray,
// commands, exit clean-up) and by anything else on the machine, so:
//
// - the monitor reads it every five seconds and publishes a status on the
//   state's system-proxy channel whenever it differs from the last one it
//   published (and on its first read);
// - the tray refresh rebuilds the menu for every status on that channel,
//   whoever sent it; the monitor itself never touches the tray;
// - one more rebuild follows the automatic start of the proxy.
//
// The same channel feeds the interface's subscriptions.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/system_proxy_control.hpp"
#include "platform/system_proxy.hpp"
#include "proxy_state.hpp"
#include "shell/app_context.hpp"
#include "utils/stream.hpp"

namespace vantrel::app::shell {

// From the end of one read to the start of the next.
inline constexpr std::chrono::seconds kSystemProxyPollPeriod{5};

// Reads the setting against "127.0.0.1:<configured port>" (the port read
// afresh each time, the manager's lock held only for that) on the blocking
// pool. A read that fails is logged and retried; a blocking job that fails
// ends the monitor.
utils::Awaitable<void> monitor_system_proxy(std::shared_ptr<LockedProxyManager> proxy,
                                            std::shared_ptr<platform::SystemProxyFacility> facility,
                                            core::SystemProxySender sender,
                                            std::chrono::steady_clock::duration period = kSystemProxyPollPeriod);

// Rebuilds the tray menu for every status received on `receiver` (the
// status itself is not used: the menu reads the state afresh). Ends when the
// channel closes, which it cannot while `keep` is held.
utils::Awaitable<void> refresh_tray_on_status_change(AppRef app, core::SystemProxySender keep,
                                                     utils::broadcast::Receiver<platform::SystemProxyStatus> receiver);

// One rebuild; "✓ 托盘菜单已更新" once the menu is set.
utils::Awaitable<void> refresh_tray_once(AppRef app);

// Starts, on the state's background task group (which the exit ends), the
// tray refresh (only with a shell: without a tray there is nothing to
// rebuild) and then the monitor. The refresh subscribes before anything
// runs, so it misses none of the monitor's statuses.
void start_system_proxy_tasks(const ProxyState& state, const boost::asio::any_io_executor& executor,
                              const AppRef& app);

}  // namespace vantrel::app::shell
