#include "headless.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/command_call.hpp"
#include "core_run.hpp"
#include "main_wake.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace vantrel::app {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib");
  return logger;
}

// The application as the commands see it in a run without a window: no tray,
// and an exit that wakes the main thread.
class HeadlessApp final : public api::AppHandle {
 public:
  HeadlessApp(asio::any_io_executor executor, std::shared_ptr<MainWake> wake, std::optional<ProxyState> state)
      : executor_(std::move(executor)), wake_(std::move(wake)), state_(std::move(state)) {}

  utils::Awaitable<void> run_exit_cleanup() override { co_await cleanup_before_exit(state_); }
  // The command that asked is answered first: the interface server closes
  // its connections as the exit begins.
  void request_exit(int) override { utils::spawn(executor_, wake_after_answer(wake_)); }
  utils::Awaitable<std::expected<void, std::string>> refresh_tray_menu() override {
    co_return std::expected<void, std::string>{};
  }

 private:
  static utils::Awaitable<void> wake_after_answer(std::shared_ptr<MainWake> wake) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kAnswerBeforeExit);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    wake->exit_requested();
  }
  static constexpr auto kAnswerBeforeExit = std::chrono::milliseconds(200);

  asio::any_io_executor executor_;
  std::shared_ptr<MainWake> wake_;
  std::optional<ProxyState> state_;
};

}  // namespace

int run_headless(const platform::AppConfig& config) {
  CoreRun run(config);
  run.begin_setup();
  // This run has no window to adjust and no tray.
  VANTREL_LOG_INFO(log(), "Setup: main window checked");
  const bool set_up = run.setup_core(
      [&run](const std::optional<ProxyState>& state) {
        return std::make_shared<HeadlessApp>(run.runtime().executor(), run.wake(), state);
      },
      false);
  // Without a window or commands nothing could ever bring the core up later.
  if (!set_up) return 1;
  run.wait_signal();
  run.finish();
  return 0;
}

}  // namespace vantrel::app
