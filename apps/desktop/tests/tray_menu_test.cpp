// The tray through the fake shell: the menu model from a snapshot, the
// clicks and what each one asks of the shell, with no proxy state and with a
// real proxy manager whose desktop proxy setting lives in a file.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/application.hpp"
#include "api/proxy.hpp"
#include "platform/system_proxy.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "shell/run_events.hpp"
#include "shell/tray_menu.hpp"
#include "tests/desktop_core.hpp"
#include "tests/fake_shell.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::shell::tray_menu_test {
namespace {

using platform::testing_support::TempDir;
using testing::FakeShell;
using Kind = MenuEntry::Kind;

// The ids of a menu level, "-" for a separator.
std::vector<std::string> ids_of(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.kind == Kind::separator ? "-" : e.id);
  return ids;
}

const MenuEntry& entry(const Menu& menu, std::string_view id) {
  for (const auto& e : menu.entries) {
    if (e.id == id) return e;
  }
  static const MenuEntry none;
  ADD_FAILURE() << "no entry " << id;
  return none;
}

TEST(TrayMenuModel, TheFullMenuHoldsItsFifteenEntriesInOrder) {
  const Menu menu = tray_menu(TraySnapshot{});
  EXPECT_EQ(ids_of(menu.entries),
            (std::vector<std::string>{"show", "settings", "-", "toggle_proxy", "toggle_system_proxy", "-",
                                      "quick_start_submenu", "tools_submenu", "feedback", "-", "copy_terminal_cmd",
                                      "-", "address_submenu", "-", "quit"}));
  struct Sub {
    std::string_view id;
    Kind kind;
    std::string_view text;
    std::vector<std::pair<std::string, std::string>> items;
  };
  const Sub subs[] = {
      {"show", Kind::item, "显示 Vantrel 主窗口", {}},
      {"settings", Kind::item, "设置", {}},
      {"feedback", Kind::item, "Feedback", {}},
      {"copy_terminal_cmd", Kind::item, "复制终端代理命令", {}},
      {"quit", Kind::item, "退出", {}},
      {"quick_start_submenu",
       Kind::submenu,
       "快速启动",
       {{"quick_launch_terminal_proxy", "系统命令行"}, {"quick_launch_chrome_new", "New Chrome"}}},
      {"tools_submenu",
       Kind::submenu,
       "工具栏",
       {{"tool_qr_code", "二维码工具"},
        {"tool_code_snippet", "代码片段工具"},
        {"tool_diff_text", "Diff 文本工具"},
        {"tool_json_preview", "JSON 预览工具"},
        {"tool_json_to_ts", "JSON to TypeScript"}}},
      {"address_submenu",
       Kind::submenu,
       "监听在 localhost:8800",
       {{"copy_ip", "复制 IP"}, {"copy_port", "复制端口"}, {"copy_address", "复制IP和端口"}}},
  };
  for (const Sub& s : subs) {
    const MenuEntry& e = entry(menu, s.id);
    EXPECT_EQ(e.kind, s.kind) << s.id;
    EXPECT_EQ(e.text, s.text) << s.id;
    EXPECT_TRUE(e.enabled) << s.id;
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& child : e.entries) {
      EXPECT_EQ(child.kind, Kind::item);
      EXPECT_TRUE(child.enabled);
      items.emplace_back(child.id, child.text);
    }
    EXPECT_EQ(items, s.items) << s.id;
  }
  for (const auto& e : menu.entries) EXPECT_FALSE(e.checkable) << e.id;
  EXPECT_EQ(ids_of(first_tray_menu().entries), (std::vector<std::string>{"show", "quit"}));
  EXPECT_EQ(first_tray_menu().entries[0].text, "显示 Vantrel 主窗口");
  EXPECT_EQ(first_tray_menu().entries[1].text, "退出");
}

TEST(TrayMenuModel, TextsFollowTheSnapshot) {
  struct Case {
    TraySnapshot snapshot;
    std::string_view toggle_proxy;
    std::string_view toggle_system_proxy;
    std::string_view address;
  };
  const Case cases[] = {
      {{.running = false, .paused = true}, "启动代理", "设置为系统代理", "监听在 localhost:8800"},
      {{.running = true, .paused = true}, "继续代理", "设置为系统代理", "监听在 localhost:8800"},
      {{.running = true, .paused = false, .port = 8801, .system_proxy_is_self = true, .host = "192.168.1.20"},
       "暂停代理",
       "✓ 设置为系统代理",
       "监听在 192.168.1.20:8801"},
      {{.port = 9000, .host = "127.0.0.1"}, "启动代理", "设置为系统代理", "监听在 127.0.0.1:9000"},
      {{.port = 9000, .host = "::1"}, "启动代理", "设置为系统代理", "监听在 [::1]:9000"},
  };
  for (const Case& c : cases) {
    const Menu menu = tray_menu(c.snapshot);
    EXPECT_EQ(entry(menu, "toggle_proxy").text, c.toggle_proxy);
    EXPECT_EQ(entry(menu, "toggle_system_proxy").text, c.toggle_system_proxy);
    EXPECT_EQ(entry(menu, "address_submenu").text, c.address);
  }
}

TEST(TrayMenuModel, AppActionPayloadsPutTheIdFirst) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"toggle_proxy", R"({"id":"toggle-proxy"})"},
      {"quick_launch_terminal_proxy", R"({"id":"launch-terminal-proxy"})"},
      {"quick_launch_chrome_new", R"({"id":"launch-chrome-new"})"},
      {"tool_qr_code", R"({"id":"open-tool-window","toolId":"qr-code"})"},
      {"tool_code_snippet", R"({"id":"open-tool-window","toolId":"code-snippet"})"},
      {"tool_diff_text", R"({"id":"open-tool-window","toolId":"diff-text"})"},
      {"tool_json_preview", R"({"id":"open-tool-window","toolId":"json-preview"})"},
      {"tool_json_to_ts", R"({"id":"open-tool-window","toolId":"json-to-ts"})"},
      {"feedback", R"({"id":"open-feedback"})"},
      // Compared exactly; the submenus and the tray's own items ask nothing.
      {"Toggle_Proxy", std::nullopt},
      {"tools_submenu", std::nullopt},
      {"show", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, payload] : cases) EXPECT_EQ(app_action_payload(id), payload) << id;
  EXPECT_EQ(terminal_proxy_command("192.168.1.20", 8800),
            "export http_proxy=http://192.168.1.20:8800 https_proxy=http://192.168.1.20:8800 "
            "all_proxy=socks5://192.168.1.20:8800");
}

// The tray with the fake shell and, until a test registers one, no proxy
// state (the core failed to assemble).
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_->add_window("main");
    app_ = make_app();
    ASSERT_TRUE(build_tray(app_).has_value());
  }

  AppRef make_app(std::function<void(QuickLaunch)> launch = nullptr) {
    return std::make_shared<const AppContext>(AppContext{.shell = shell_,
                                                         .managed = managed_,
                                                         .runtime = &runtime_,
                                                         .lan_ip = [this] { return lan_ip_; },
                                                         .launch = std::move(launch)});
  }

  // Over another shell, with no registry at all.
  AppRef bare_app(std::shared_ptr<FakeShell> shell) {
    return std::make_shared<const AppContext>(
        AppContext{.shell = std::move(shell), .managed = nullptr, .runtime = &runtime_, .lan_ip = nullptr, .launch = nullptr});
  }
  // One click, waited for.
  void click(const std::string& id) { utils::block_on(runtime_, handle_tray_menu_event(app_, id)); }

  utils::ScopedProcessRegistry registry_;
  TempDir dir_;
  std::expected<std::string, std::string> lan_ip_ = std::string("192.168.1.20");
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<api::ManagedState> managed_ = std::make_shared<api::ManagedState>();
  // Filled by the fixture with a proxy manager.
  std::shared_ptr<core::ProxyManager> manager_;
  std::shared_ptr<platform::FileProxyFacility> facility_;
  std::optional<utils::broadcast::Receiver<platform::SystemProxyStatus>> statuses_;
  // Last, so it goes first: no task outlives the objects above.
  utils::Runtime runtime_{utils::RuntimeOptions{2, 2}};
  AppRef app_;
};

TEST_F(TrayTest, TheTrayStartsWithTwoEntriesAndItsClicksRunAsTasks) {
  const auto tray = shell_->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_TRUE(tray->menu_on_left_click);
  EXPECT_EQ(tray->menu, first_tray_menu());
  // The callback returns at once; the work is a task on the runtime.
  shell_->click_menu("tool_json_to_ts");
  ASSERT_TRUE(shell_->wait_calls("emit app-action", 1));
  EXPECT_EQ(shell_->emitted(),
            (std::vector<FakeShell::Emitted>{{"app-action", R"({"id":"open-tool-window","toolId":"json-to-ts"})"}}));
}

TEST_F(TrayTest, ATrayThatCannotBeCreatedIsTheShellsError) {
  auto shell = std::make_shared<FakeShell>();
  shell->fail("create_tray");
  const AppRef app = bare_app(shell);
  const auto built = build_tray(app);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "no tray host");
}

TEST_F(TrayTest, WithoutProxyStateTheMenuShowsTheDefaults) {
  const Menu menu = utils::block_on(runtime_, build_tray_menu(app_));
  EXPECT_EQ(menu, tray_menu(TraySnapshot{}));
  EXPECT_EQ(entry(menu, "address_submenu").text, "监听在 localhost:8800");
  // The command puts the full menu on the tray.
  auto handle = std::make_shared<ShellAppHandle>(app_);
  EXPECT_TRUE(utils::block_on(runtime_, api::application::refresh_tray_menu_command(handle)).has_value());
  EXPECT_EQ(shell_->menus_set(), std::vector<Menu>{menu});
  shell_->fail("set_tray_menu");
  const auto refused = utils::block_on(runtime_, api::application::refresh_tray_menu_command(handle));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to set tray menu: refused");
}

TEST_F(TrayTest, WindowItemsShowAndFocusOrAskTheInterface) {
  struct Case {
    std::string id;
    bool settings_exists;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"show", false, {"show_window main", "focus_window main"}},
      {"settings", false, {"emit open-settings"}},
      {"settings", true, {"show_window settings", "focus_window settings"}},
      // The main window comes up before the interface asks the user.
      {"quit", false, {"show_window main", "focus_window main", "emit app-exit-requested"}},
      {"quick_start_submenu", false, {}},
      {"no_such_item", false, {}},
  };
  for (const Case& c : cases) {
    if (c.settings_exists) shell_->add_window("settings");
    shell_->clear_calls();
    click(c.id);
    EXPECT_EQ(shell_->calls(), c.calls) << c.id;
  }
  std::vector<FakeShell::Emitted> emitted = shell_->emitted();
  EXPECT_EQ(emitted, (std::vector<FakeShell::Emitted>{{"open-settings", "null"}, {"app-exit-requested", "null"}}));
  // The program keeps running until the interface confirms.
  EXPECT_TRUE(shell_->exits_requested().empty());
}

TEST_F(TrayTest, WithoutAMainWindowTheWindowStepsAreSkipped) {
  auto shell = std::make_shared<FakeShell>();
  const AppRef app = bare_app(shell);
  utils::block_on(runtime_, handle_tray_menu_event(app, "show"));
  utils::block_on(runtime_, handle_tray_menu_event(app, "quit"));
  EXPECT_EQ(shell->calls(), std::vector<std::string>{"emit app-exit-requested"});
}

TEST_F(TrayTest, CopiesWithoutProxyStateOnlyCopyTheAddress) {
  click("copy_port");
  click("copy_address");
  click("copy_terminal_cmd");
  EXPECT_TRUE(shell_->clipboard().empty());
  click("copy_ip");
  lan_ip_ = std::unexpected(std::string("no interfaces"));
  click("copy_ip");
  // A clipboard that refuses changes nothing else.
  shell_->fail("write_clipboard_text");
  click("copy_ip");
  EXPECT_EQ(shell_->clipboard(), (std::vector<std::string>{"192.168.1.20", "localhost"}));
  // The switch needs the proxy state.
  click("toggle_system_proxy");
  EXPECT_TRUE(shell_->menus_set().empty());
}

TEST_F(TrayTest, QuickLaunchGoesToTheLauncherWhenOneIsJoined) {
  std::vector<QuickLaunch> launched;
  app_ = make_app([&launched](QuickLaunch what) { launched.push_back(what); });
  click("quick_launch_terminal_proxy");
  click("quick_launch_chrome_new");
  EXPECT_EQ(launched, (std::vector<QuickLaunch>{QuickLaunch::terminal_proxy, QuickLaunch::chrome_new}));
  EXPECT_TRUE(shell_->emitted().empty());
  // Without a launcher the interface launches.
  app_ = make_app();
  click("quick_launch_chrome_new");
  EXPECT_EQ(shell_->emitted(), (std::vector<FakeShell::Emitted>{{"app-action", R"({"id":"launch-chrome-new"})"}}));
}

TEST_F(TrayTest, OnlyALeftClickReleasedOnTheIconShowsTheMainWindow) {
  using E = TrayIconEvent;
  const E ignored[] = {
      {E::Kind::click, E::Button::right, E::ButtonState::up},
      {E::Kind::click, E::Button::left, E::ButtonState::down},
      {E::Kind::double_click, E::Button::left, E::ButtonState::up},
      {E::Kind::enter, E::Button::left, E::ButtonState::up},
      {E::Kind::move, E::Button::left, E::ButtonState::up},
  };
  shell_->clear_calls();
  for (const E& e : ignored) shell_->icon_event(e);
  EXPECT_TRUE(shell_->calls().empty());
  shell_->icon_event({E::Kind::click, E::Button::left, E::ButtonState::up});
  EXPECT_EQ(shell_->calls(), (std::vector<std::string>{"show_window main", "focus_window main"}));
  EXPECT_TRUE(shell_->window("main")->visible);
}

// With a real proxy manager: its settings in a document of a temporary
// folder, its lock file there too, and the desktop's proxy setting in a file.
class TrayWithProxyTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    auto made = test_core::make_desktop_core(runtime_, dir_.path());
    ASSERT_TRUE(made.state);
    manager_ = made.manager;
    facility_ = made.facility;
    statuses_ = std::move(made.statuses);
    managed_->manage(made.state);
  }
  void TearDown() override { test_core::end_desktop_core(runtime_, manager_); }

  std::uint16_t configure(const std::string& host) {
    return test_core::configure_listener(runtime_, *manager_, host);
  }
  void start() { ASSERT_TRUE(utils::block_on(runtime_, manager_->start()).has_value()); }
  platform::SystemProxySetting setting() { return *facility_->read(); }
  std::string toggle_text() { return entry(shell_->tray()->menu, "toggle_system_proxy").text; }

};

TEST_F(TrayWithProxyTest, TheSnapshotReadsTheListenerAndTheDesktopSetting) {
  auto snapshot = [this] { return utils::block_on(runtime_, tray_snapshot(app_)); };
  std::uint16_t port = configure("0.0.0.0");
  EXPECT_EQ(snapshot(), (TraySnapshot{.running = false, .port = port, .host = "192.168.1.20"}));
  manager_->set_paused(true);
  EXPECT_EQ(snapshot(), (TraySnapshot{.running = false, .paused = true, .port = port, .host = "192.168.1.20"}));
  manager_->set_paused(false);
  port = configure("127.0.0.1");
  start();
  EXPECT_EQ(snapshot(), (TraySnapshot{.running = true, .port = port, .host = "127.0.0.1"}));

  // The status's own test: this port, on an address of this machine.
  struct Case {
    platform::SystemProxySetting setting;
    bool is_self;
  };
  const Case cases[] = {
      {{true, "127.0.0.1", port, ""}, true},
      {{true, "localhost", port, ""}, true},
      {{true, "10.0.0.9", port, ""}, false},
      {{true, "127.0.0.1", static_cast<std::uint16_t>(port + 1), ""}, false},
      {{false, "127.0.0.1", port, ""}, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(facility_->write(c.setting).has_value());
    EXPECT_EQ(snapshot().system_proxy_is_self, c.is_self) << c.setting.host << ":" << c.setting.port;
  }
  (void)utils::block_on(runtime_, manager_->stop());
  (void)configure("0.0.0.0");
  lan_ip_ = std::unexpected(std::string("no interfaces"));
  EXPECT_EQ(snapshot().host, "localhost");
}

TEST_F(TrayWithProxyTest, TheCopiedAddressIsOneTheProxyListensOn) {
  struct Case {
    std::string listen_host;
    std::string host;
  };
  const Case cases[] = {
      // Every interface: other machines reach it at the LAN address.
      {"0.0.0.0", "192.168.1.20"},
      {"", "192.168.1.20"},
      // Loopback alone: the LAN address would reach nothing.
      {"127.0.0.1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    const std::uint16_t port = configure(c.listen_host);
    const std::string address = c.host + ":" + std::to_string(port);
    const std::size_t before = shell_->clipboard().size();
    for (const char* id : {"copy_ip", "copy_port", "copy_address", "copy_terminal_cmd"}) click(id);
    const std::vector<std::string> all = shell_->clipboard();
    const std::vector<std::string> copied(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(copied, (std::vector<std::string>{c.host, std::to_string(port), address,
                                                 terminal_proxy_command(c.host, port)}))
        << c.listen_host;
    const Menu menu = utils::block_on(runtime_, build_tray_menu(app_));
    EXPECT_EQ(entry(menu, "address_submenu").text, "监听在 " + address) << c.listen_host;
  }
}

TEST_F(TrayWithProxyTest, TheSystemProxySwitchPointsTheDesktopOnlyAtAListener) {
  const std::uint16_t port = configure("127.0.0.1");
  // Nothing listens: the desktop setting stays off and nothing is published.
  click("toggle_system_proxy");
  EXPECT_FALSE(setting().enabled);
  EXPECT_EQ(toggle_text(), "设置为系统代理");
  EXPECT_EQ(statuses_->try_recv().error().kind, utils::broadcast::RecvError::Kind::Empty);

  start();
  click("toggle_system_proxy");
  EXPECT_TRUE(setting().enabled);
  EXPECT_EQ(setting().host, "127.0.0.1");
  EXPECT_EQ(setting().port, port);
  EXPECT_EQ(toggle_text(), "✓ 设置为系统代理");
  const auto on = statuses_->try_recv();
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->enabled && on->is_self_proxy);

  click("toggle_system_proxy");
  EXPECT_FALSE(setting().enabled);
  EXPECT_EQ(toggle_text(), "设置为系统代理");
  const auto off = statuses_->try_recv();
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled);
}

TEST_F(TrayWithProxyTest, TheMainWindowClosedWhileWorkWaitsLosesNothing) {
  const std::uint16_t port = configure("127.0.0.1");
  const auto state = managed_->state();
  std::promise<void> copied;
  std::promise<api::CommandResult<bool>> paused;
  {
    // Everything that uses the manager waits behind this.
    auto held = state->proxy->mutex.try_lock();
    ASSERT_TRUE(held);
    auto copy = [](AppRef app, std::promise<void>& done) -> utils::Awaitable<void> {
      co_await handle_tray_menu_event(std::move(app), "copy_address");
      done.set_value();
    };
    auto pause = [](std::shared_ptr<const ProxyState> s, std::promise<api::CommandResult<bool>>& done)
        -> utils::Awaitable<void> { done.set_value(co_await api::proxy::set_proxy_paused(std::move(s), true)); };
    utils::spawn(runtime_.executor(), copy(app_, copied));
    utils::spawn(runtime_.executor(), pause(state, paused));
    shell_->add_window("main", {.visible = true});
    WindowEvent close{WindowEvent::Kind::close_requested};
    on_window_event(*shell_, "main", close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_FALSE(shell_->window("main")->visible);
    EXPECT_TRUE(shell_->clipboard().empty());
  }
  copied.get_future().wait();
  EXPECT_EQ(shell_->clipboard(), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(paused.get_future().get(), api::CommandResult<bool>(true));
  EXPECT_TRUE(manager_->is_paused());
  // The window is only hidden: it comes back as it was.
  click("show");
  EXPECT_TRUE(shell_->window("main")->visible);
}

}  // namespace
}  // namespace vantrel::app::shell::tray_menu_test
