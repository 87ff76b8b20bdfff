#include "shell/run_events.hpp"

#include <optional>
#include <utility>

#include "api/application.hpp"
#include "core_run.hpp"
#include "shell/tray_menu.hpp"
#include "utils/log.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::shell {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib");
  return logger;
}

utils::Awaitable<void> cleanup_for(std::shared_ptr<const ProxyState> state) {
  std::optional<ProxyState> copy;
  if (state) copy = *state;
  co_await cleanup_before_exit(std::move(copy));
}

}  // namespace

void show_main_window(Shell& shell) {
  if (!shell.window_exists(kMainWindow)) return;
  const auto visible = shell.window_visible(kMainWindow);
  if (!visible || !*visible) (void)shell.show_window(kMainWindow);
  (void)shell.unminimize_window(kMainWindow);
  (void)shell.focus_window(kMainWindow);
}

void on_window_event(Shell& shell, std::string_view label, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::close_requested) return;
  if (label == kMainWindow) {
    event.prevent_close = true;
    (void)shell.hide_window(label);
    VANTREL_LOG_INFO(log(), "主窗口被隐藏到后台，应用仍在运行");
    return;
  }
  VANTREL_LOG_INFO(log(), "非主窗口 '{}' 已关闭", label);
}

void on_run_event(const AppRef& app, RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::ready:
      show_main_window(*app->shell);
      return;
    case RunEvent::Kind::exit_requested:
      VANTREL_LOG_INFO(log(), "捕获到退出请求事件");
      if (api::application::exit_confirmed()) {
        run_exit_cleanup_blocking(app);
        return;
      }
      event.prevent_exit = true;
      // Unheard, the request is still held: the user can ask again.
      (void)app->shell->emit(kExitRequestedEvent, "null");
      return;
    case RunEvent::Kind::exit:
      run_exit_cleanup_blocking(app);
      return;
    case RunEvent::Kind::other:
      return;
  }
}

void run_exit_cleanup_blocking(const AppRef& app) {
  utils::Runtime& runtime = *app->runtime;
  auto task = cleanup_for(app->proxy_state());
  if (runtime.running_in_this_thread()) {
    utils::spawn(runtime.executor(), std::move(task));
    return;
  }
  utils::block_on(runtime, std::move(task));
}

boost::asio::awaitable<void> ShellAppHandle::run_exit_cleanup() {
  const AppRef app = app_.lock();
  if (!app) co_return;
  co_await cleanup_for(app->proxy_state());
}

void ShellAppHandle::request_exit(int code) {
  if (const AppRef app = app_.lock()) app->shell->request_exit(code);
}

boost::asio::awaitable<std::expected<void, std::string>> ShellAppHandle::refresh_tray_menu() {
  const AppRef app = app_.lock();
  if (!app || !app->shell->tray_exists(kMainTray)) co_return std::expected<void, std::string>{};
  Menu menu = co_await build_tray_menu(app);
  auto set = app->shell->set_tray_menu(kMainTray, std::move(menu));
  if (!set) co_return std::unexpected("Failed to set tray menu: " + set.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace vantrel::app::shell
