// The window and run events through the fake shell: a close of the main
// window hides it, the ready event brings it up, and an exit is held back
// until the user confirms it, after which the clean-up runs exactly once.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/application.hpp"
#include "shell/run_events.hpp"
#include "support/log_capture.hpp"
#include "tests/fake_shell.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::shell::run_events_test {
namespace {

using testing::FakeShell;
using Emitted = FakeShell::Emitted;

TEST(WindowEvents, OnlyAClosedMainWindowIsKeptAndHidden) {
  struct Case {
    std::string label;
    WindowEvent::Kind kind;
    bool kept;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"main", WindowEvent::Kind::close_requested, true, {"hide_window main"}},
      {"settings", WindowEvent::Kind::close_requested, false, {}},
      {"tool-workbench-diff-text", WindowEvent::Kind::close_requested, false, {}},
      // The label is compared byte for byte.
      {"Main", WindowEvent::Kind::close_requested, false, {}},
      {"main", WindowEvent::Kind::focused, false, {}},
      {"main", WindowEvent::Kind::destroyed, false, {}},
  };
  vantrel::testing_support::LogCapture logs;
  for (const Case& c : cases) {
    FakeShell shell;
    shell.add_window(c.label, {.visible = true});
    WindowEvent event{c.kind};
    on_window_event(shell, c.label, event);
    EXPECT_EQ(event.prevent_close, c.kept) << c.label;
    EXPECT_EQ(shell.calls(), c.calls) << c.label;
  }
  EXPECT_EQ(logs.messages("vantrel_lib"),
            (std::vector<std::string>{"主窗口被隐藏到后台，应用仍在运行", "非主窗口 'settings' 已关闭",
                                      "非主窗口 'tool-workbench-diff-text' 已关闭", "非主窗口 'Main' 已关闭"}));

  // A window that cannot be hidden is still kept.
  FakeShell shell;
  shell.add_window("main", {.visible = true});
  shell.fail("hide_window");
  WindowEvent event{WindowEvent::Kind::close_requested};
  on_window_event(shell, "main", event);
  EXPECT_TRUE(event.prevent_close);
}

TEST(WindowEvents, TheMainWindowIsShownUnminimisedAndFocused) {
  struct Case {
    const char* name;
    bool visible;
    const char* failing;  // a call that fails, or none
    std::vector<std::string> calls;
  };
  const std::vector<std::string> all{"show_window main", "unminimize_window main", "focus_window main"};
  const Case cases[] = {
      {"hidden", false, nullptr, all},
      {"visible", true, nullptr, {"unminimize_window main", "focus_window main"}},
      {"visibility unknown", true, "window_visible", all},
      // Each step is tried whatever the one before did.
      {"show fails", false, "show_window", all},
      {"unminimise fails", false, "unminimize_window", all},
  };
  for (const Case& c : cases) {
    FakeShell shell;
    shell.add_window("main", {.visible = c.visible, .minimized = true});
    if (c.failing) shell.fail(c.failing);
    show_main_window(shell);
    EXPECT_EQ(shell.calls(), c.calls) << c.name;
  }
  FakeShell empty;
  show_main_window(empty);
  EXPECT_TRUE(empty.calls().empty());
}

// The desktop with the fake shell and the command handle the interface's
// commands get. No core: the clean-up has nothing to change, which shows in
// its log lines alone.
class ExitProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_->add_window("main", {.visible = false, .minimized = true});
    app_ = std::make_shared<const AppContext>(AppContext{
        .shell = shell_, .managed = managed_, .runtime = &runtime_, .lan_ip = nullptr, .launch = nullptr});
    handle_ = std::make_shared<ShellAppHandle>(app_);
    managed_->set_app(handle_);
  }
  RunEvent run(RunEvent::Kind kind) {
    RunEvent event{kind};
    on_run_event(app_, event);
    return event;
  }

  utils::ScopedProcessRegistry registry_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<api::ManagedState> managed_ = std::make_shared<api::ManagedState>();
  utils::Runtime runtime_{utils::RuntimeOptions{2, 2}};
  AppRef app_;
  std::shared_ptr<ShellAppHandle> handle_;
};

TEST_F(ExitProtocolTest, AnExitWaitsForTheConfirmationAndCleansUpOnce) {
  vantrel::testing_support::LogCapture logs;
  EXPECT_FALSE(run(RunEvent::Kind::ready).prevent_exit);
  EXPECT_TRUE(shell_->window("main")->visible);
  EXPECT_TRUE(shell_->window("main")->focused);

  // Held back, however often it comes; an emit that fails holds it too.
  EXPECT_TRUE(run(RunEvent::Kind::exit_requested).prevent_exit);
  EXPECT_TRUE(run(RunEvent::Kind::exit_requested).prevent_exit);
  shell_->fail("emit");
  EXPECT_TRUE(run(RunEvent::Kind::exit_requested).prevent_exit);
  EXPECT_EQ(shell_->emitted(),
            (std::vector<Emitted>{{"app-exit-requested", "null"}, {"app-exit-requested", "null"}}));
  EXPECT_EQ(logs.count_containing("执行退出前清理操作..."), 0u) << logs.joined();
  EXPECT_FALSE(api::application::exit_confirmed());

  // The user confirms: the command cleans up and asks the shell to exit.
  const auto confirmed = utils::block_on(runtime_, api::application::confirm_exit(handle_));
  EXPECT_TRUE(confirmed.has_value());
  EXPECT_TRUE(api::application::exit_confirmed());
  EXPECT_EQ(shell_->exits_requested(), std::vector<int>{0});

  // The exit the shell raises for it goes ahead, and so does the loop's end;
  // neither runs the clean-up again.
  EXPECT_FALSE(run(RunEvent::Kind::exit_requested).prevent_exit);
  EXPECT_FALSE(run(RunEvent::Kind::exit).prevent_exit);
  EXPECT_EQ(shell_->emitted().size(), 2u);
  EXPECT_EQ(logs.count_containing("捕获到退出请求事件"), 4u);
  EXPECT_EQ(logs.count_containing("执行退出前清理操作..."), 1u) << logs.joined();
  EXPECT_EQ(logs.count_containing("清理完成"), 1u) << logs.joined();
  EXPECT_EQ(logs.count_containing("清理操作已执行过，跳过重复调用"), 2u) << logs.joined();
}

TEST_F(ExitProtocolTest, TheCleanUpBlocksTheMainThreadAndIsDetachedOnTheRuntime) {
  vantrel::testing_support::LogCapture logs;
  // From a runtime thread it returns before the clean-up has run.
  std::promise<void> called;
  boost::asio::post(runtime_.executor(), [&] {
    run_exit_cleanup_blocking(app_);
    called.set_value();
  });
  called.get_future().wait();
  // From the main thread it waits for the clean-up, or finds it claimed.
  run_exit_cleanup_blocking(app_);
  const std::size_t ran = logs.count_containing("执行退出前清理操作...");
  const std::size_t skipped = logs.count_containing("清理操作已执行过，跳过重复调用");
  EXPECT_EQ(ran, 1u) << logs.joined();
  EXPECT_EQ(ran + skipped, 2u) << logs.joined();
}

TEST_F(ExitProtocolTest, RunEventsOfOtherKindsChangeNothing) {
  EXPECT_FALSE(run(RunEvent::Kind::other).prevent_exit);
  EXPECT_TRUE(shell_->calls().empty());
}

}  // namespace
}  // namespace vantrel::app::shell::run_events_test
