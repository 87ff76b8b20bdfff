#include "shell/tray_refresh.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/system_proxy_control.hpp"
#include "shell/tray_menu.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/task_group.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::shell {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib");
  return logger;
}

std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Builds the menu and puts it on the tray "main"; false when there is no
// such tray or the shell refused the menu.
utils::Awaitable<bool> rebuild_tray(const AppRef& app) {
  Menu menu = co_await build_tray_menu(app);
  if (!app->shell->tray_exists(kMainTray)) co_return false;
  co_return app->shell->set_tray_menu(kMainTray, std::move(menu)).has_value();
}

}  // namespace

utils::Awaitable<void> monitor_system_proxy(std::shared_ptr<LockedProxyManager> proxy,
                                            std::shared_ptr<platform::SystemProxyFacility> facility,
                                            core::SystemProxySender sender,
                                            std::chrono::steady_clock::duration period) {
  VANTREL_LOG_INFO(log(), "Tray: refresh start");
  std::optional<platform::SystemProxyStatus> last;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    core::ProxyConfig config;
    {
      auto guard = co_await proxy->mutex.lock();
      config = co_await proxy->manager->get_config();
    }
    // The one test of "points at this program" the commands and the tray use:
    // the port and the host, so another proxy on the same port is not ours.
    auto query = [facility, config = std::move(config)] {
      auto own = [&config](const platform::SystemProxySetting& s) { return core::points_at_this_program(s, config); };
      return platform::query_system_proxy_status(*facility, own);
    };
    std::exception_ptr failed;
    std::optional<utils::Result<platform::SystemProxyStatus>> read;
    try {
      read.emplace(co_await utils::spawn_blocking(std::move(query)));
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      if (utils::is_cancellation(failed)) std::rethrow_exception(failed);
      VANTREL_LOG_ERROR(log(), "System proxy monitor task failed: {}", failure_text(failed));
      break;
    }
    if (!*read) {
      VANTREL_LOG_WARN(log(), "Failed to read system proxy status: {}", read->error());
    } else if (!last || **read != *last) {
      last = **read;
      // Nobody listening is no failure: the status is still the last one.
      (void)sender.send(**read);
    }
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
  VANTREL_LOG_INFO(log(), "Tray: refresh done");
}

utils::Awaitable<void> refresh_tray_on_status_change(AppRef app, core::SystemProxySender keep,
                                                     utils::broadcast::Receiver<platform::SystemProxyStatus> receiver) {
  for (;;) {
    const auto received = co_await receiver.recv();
    if (!received && received.error().kind == utils::broadcast::RecvError::Kind::Closed) break;
    // A receiver that fell behind rebuilds at the next status: the menu
    // shows the state of now anyway.
    if (!received) continue;
    (void)co_await rebuild_tray(app);
  }
  (void)keep;
}

utils::Awaitable<void> refresh_tray_once(AppRef app) {
  const bool set = co_await rebuild_tray(app);
  if (set) VANTREL_LOG_INFO(log(), "✓ 托盘菜单已更新");
}

void start_system_proxy_tasks(const ProxyState& state, const asio::any_io_executor& executor, const AppRef& app) {
  const auto& tasks = state.services ? state.services->tasks : nullptr;
  auto start = [&](utils::Awaitable<void> task) {
    if (tasks) {
      (void)tasks->spawn(executor, std::move(task));
    } else {
      utils::spawn(executor, std::move(task));
    }
  };
  if (app && app->shell) {
    auto receiver = state.system_proxy_events.subscribe();
    start(refresh_tray_on_status_change(app, state.system_proxy_events, std::move(receiver)));
  }
  if (state.system_proxy.facility) {
    start(monitor_system_proxy(state.proxy, state.system_proxy.facility, state.system_proxy_events));
  }
}

}  // namespace vantrel::app::shell
