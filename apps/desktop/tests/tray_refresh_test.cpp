// The system-proxy monitor and the tray refreshes: a status is published on
// the first read and then only when it changes, a failed read publishes
// nothing, a failed blocking job ends the monitor, and every published status
// rebuilds the tray menu, whoever sent it.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"
#include "shell/tray_menu.hpp"
#include "shell/tray_refresh.hpp"
#include "support/log_capture.hpp"
#include "tests/desktop_core.hpp"
#include "tests/fake_shell.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"
#include "utils/task_group.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::shell::tray_refresh_test {
namespace {

using platform::SystemProxySetting;
using platform::SystemProxyStatus;
using platform::testing_support::TempDir;
using testing::FakeShell;

// A desktop setting that answers from a script, one step per read: a
// setting, a read error, or a throw (the blocking job fails). After the
// script it throws, which ends a monitor.
class ScriptedFacility final : public platform::SystemProxyFacility {
 public:
  struct ReadError {};
  struct Throw {};
  using Step = std::variant<SystemProxySetting, ReadError, Throw>;

  explicit ScriptedFacility(std::deque<Step> script) : script_(std::move(script)) {}

  // Runs `hook` on the blocking pool just before read number `n` (from 1).
  void before_read(int n, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_at_ = n;
    hook_ = std::move(hook);
  }

  utils::Result<SystemProxySetting> read() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (reads_ + 1 == hook_at_) hook = std::move(hook_);
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    ++reads_;
    if (script_.empty()) throw std::runtime_error("script ended");
    const Step step = script_.front();
    script_.pop_front();
    if (std::holds_alternative<Throw>(step)) throw std::runtime_error("settings daemon gone");
    if (std::holds_alternative<ReadError>(step)) {
      return utils::fail(utils::ProxyError::internal("dconf unreadable"));
    }
    return std::get<SystemProxySetting>(step);
  }
  utils::Result<void> write(const SystemProxySetting&) override { return {}; }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Step> script_;
  int reads_ = 0;
  int hook_at_ = 0;
  std::function<void()> hook_;
};

class TrayRefreshTest : public ::testing::Test {
 protected:
  void make_core(std::shared_ptr<platform::SystemProxyFacility> facility) {
    core_ = test_core::make_desktop_core(runtime_, dir_.path(), std::move(facility));
    ASSERT_TRUE(core_.state);
    port_ = utils::block_on(runtime_, core_.manager->get_config()).port;
  }
  void TearDown() override { test_core::end_desktop_core(runtime_, core_.manager); }
  AppRef make_app(bool with_tray) {
    shell_->add_window("main");
    managed_->manage(core_.state);
    auto app = std::make_shared<const AppContext>(AppContext{
        .shell = shell_, .managed = managed_, .runtime = &runtime_, .lan_ip = nullptr, .launch = nullptr});
    if (with_tray) {
      EXPECT_TRUE(build_tray(app).has_value());
    }
    return app;
  }
  // Everything the channel holds now.
  std::vector<SystemProxyStatus> published() {
    std::vector<SystemProxyStatus> out;
    for (auto got = core_.statuses->try_recv(); got; got = core_.statuses->try_recv()) out.push_back(*got);
    return out;
  }
  SystemProxyStatus on(std::string host, std::uint16_t port) const {
    // This program only where it listens: another host on its port is another proxy.
    return {true, host, port, host + ":" + std::to_string(port), port == port_ && host == "127.0.0.1"};
  }

  utils::ScopedProcessRegistry registry_;
  TempDir dir_;
  test_core::DesktopCore core_;
  std::uint16_t port_ = 0;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<api::ManagedState> managed_ = std::make_shared<api::ManagedState>();
  utils::Runtime runtime_{utils::RuntimeOptions{2, 2}};
};

TEST_F(TrayRefreshTest, TheMonitorPublishesTheFirstReadAndThenOnlyChanges) {
  using F = ScriptedFacility;
  make_core(nullptr);
  const SystemProxySetting here{true, "127.0.0.1", port_, "localhost"};
  const SystemProxySetting other_host{true, "10.0.0.9", port_, "localhost"};
  const SystemProxySetting off{false, "10.0.0.9", port_, "localhost"};
  auto facility = std::make_shared<F>(std::deque<F::Step>{
      here, here, here,
      other_host,  // the host alone changed: a change
      F::ReadError{}, other_host,  // equal to the last published: dropped
      off, off, F::Throw{}});
  vantrel::testing_support::LogCapture logs;
  // Ends with the throw.
  utils::block_on(runtime_, monitor_system_proxy(core_.state->proxy, facility, core_.state->system_proxy_events,
                                                 std::chrono::milliseconds(1)));
  EXPECT_EQ(facility->reads(), 9);
  EXPECT_EQ(published(), (std::vector<SystemProxyStatus>{on("127.0.0.1", port_), on("10.0.0.9", port_),
                                                          SystemProxyStatus{}}));
  const auto lines = logs.messages("vantrel_lib");
  EXPECT_EQ(lines.front(), "Tray: refresh start");
  EXPECT_EQ(lines.back(), "Tray: refresh done");
  EXPECT_EQ(logs.count_containing("WARNING vantrel_lib: Failed to read system proxy status: "), 1u) << logs.joined();
  EXPECT_EQ(logs.count_containing("ERROR vantrel_lib: System proxy monitor task failed: settings daemon gone"), 1u)
      << logs.joined();
}

TEST_F(TrayRefreshTest, TheMonitorComparesWithTheListenPortOfEachRead) {
  using F = ScriptedFacility;
  make_core(nullptr);
  const std::uint16_t first = port_;
  const SystemProxySetting at_first{true, "127.0.0.1", first, ""};
  auto facility = std::make_shared<F>(std::deque<F::Step>{at_first, at_first, at_first, F::Throw{}});
  // During the second read the proxy moves to another port: the third read
  // is compared with the new one.
  std::uint16_t second = 0;
  facility->before_read(2, [&] { second = test_core::configure_listener(runtime_, *core_.manager, "127.0.0.1"); });
  utils::block_on(runtime_, monitor_system_proxy(core_.state->proxy, facility, core_.state->system_proxy_events,
                                                 std::chrono::milliseconds(1)));
  ASSERT_NE(second, first);
  const auto statuses = published();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_TRUE(statuses[0].is_self_proxy);
  EXPECT_FALSE(statuses[1].is_self_proxy);
  EXPECT_EQ(statuses[1].port, first);
}

TEST_F(TrayRefreshTest, EveryPublishedStatusRebuildsTheTray) {
  // One read and the monitor ends: the rest comes from other senders.
  using F = ScriptedFacility;
  make_core(std::make_shared<F>(std::deque<F::Step>{SystemProxySetting{}, F::Throw{}}));
  const AppRef app = make_app(true);
  start_system_proxy_tasks(*core_.state, runtime_.executor(), app);
  ASSERT_TRUE(shell_->wait_calls("set_tray_menu", 1));
  core::SystemProxySender other = core_.state->system_proxy_events;
  for (int i = 0; i < 3; ++i) (void)other.send(SystemProxyStatus{});
  ASSERT_TRUE(shell_->wait_calls("set_tray_menu", 4));
  for (const Menu& menu : shell_->menus_set()) EXPECT_EQ(menu.entries.size(), 15u);
  // The exit ends the refresh with the other background tasks.
  core_.state->services->tasks->close();
  utils::block_on(runtime_, core_.state->services->tasks->join());
  EXPECT_EQ(core_.state->services->tasks->running(), 0u);
}

TEST_F(TrayRefreshTest, TheOneRebuildLogsOnlyWhenTheMenuWasSet) {
  make_core(nullptr);
  vantrel::testing_support::LogCapture logs;
  const AppRef without_tray = make_app(false);
  utils::block_on(runtime_, refresh_tray_once(without_tray));
  EXPECT_EQ(logs.count_containing("✓ 托盘菜单已更新"), 0u);
  EXPECT_TRUE(shell_->menus_set().empty());
  const AppRef app = make_app(true);
  utils::block_on(runtime_, refresh_tray_once(app));
  EXPECT_EQ(logs.count_containing("✓ 托盘菜单已更新"), 1u);
  ASSERT_EQ(shell_->menus_set().size(), 1u);
  EXPECT_EQ(shell_->menus_set()[0].entries.size(), 15u);
}

}  // namespace
}  // namespace vantrel::app::shell::tray_refresh_test
