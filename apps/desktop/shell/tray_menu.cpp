#include "shell/tray_menu.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "api/network.hpp"
#include "api/proxy.hpp"
#include "core/system_proxy_control.hpp"
#include "platform/instance_lock.hpp"
#include "platform/system_proxy.hpp"
#include "shell/run_events.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::shell {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::plugins::tray");
  return logger;
}

// A host that binds every interface.
bool binds_every_interface(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

// "host:port", with an IPv6 literal in brackets.
std::string address_of(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The address a program on this machine points at to reach the listener.
std::string local_client_host(const core::ProxyConfig& config) {
  if (binds_every_interface(config.host)) return "127.0.0.1";
  return core::own_proxy_host(config);
}

// What the tray reads of the manager, under its lock.
struct ManagerFacts {
  core::ProxyConfig config;
  bool paused = false;
  bool own_listener = false;
  std::uint16_t port = 0;
};

utils::Awaitable<ManagerFacts> manager_facts(const ProxyState& state) {
  ManagerFacts facts;
  core::ProxyManager& manager = *state.proxy->manager;
  facts.config = co_await manager.get_config();
  facts.paused = manager.is_paused();
  facts.own_listener = manager.is_running();
  facts.port = facts.config.port;
  if (const auto endpoint = manager.listen_endpoint(); facts.own_listener && endpoint) facts.port = endpoint->port();
  co_return facts;
}

// Points at this program listening with `config`, by the test the status
// and the commands use; false when the setting cannot be read. Blocks.
bool is_self_system_proxy(platform::SystemProxyFacility* facility, const core::ProxyConfig& config) {
  if (facility == nullptr) return false;
  auto own = [&config](const platform::SystemProxySetting& s) { return core::points_at_this_program(s, config); };
  const auto status = platform::query_system_proxy_status(*facility, own);
  return status && status->enabled && status->is_self_proxy;
}

std::expected<std::string, std::string> lan_ip_of(const AppContext& app) {
  if (app.lan_ip) return app.lan_ip();
  return api::network::get_lan_ip();
}

// What the blocking pool finds out for one snapshot.
struct SystemFacts {
  bool system_proxy_is_self = false;
  // Another live instance of this program listens on the port.
  bool instance_listens = false;
  std::expected<std::string, std::string> lan_ip;
};

// Runs the desktop, lock-file and interface lookups on the blocking pool; a
// job that fails counts as "no" for each of them.
utils::Awaitable<SystemFacts> system_facts(const AppContext& app, const ProxyState& state, const ManagerFacts& facts,
                                           bool want_lan_ip) {
  core::ProxyConfig listening = facts.config;
  listening.port = facts.port;
  auto job = [facility = state.system_proxy.facility, lock = state.proxy->manager->instance_lock(),
              lan = app.lan_ip, listening = std::move(listening), port = facts.port,
              check_instance = !facts.own_listener, want_lan_ip] {
    SystemFacts found;
    found.system_proxy_is_self = is_self_system_proxy(facility.get(), listening);
    found.instance_listens = check_instance && lock && platform::running_instance_on_port(*lock, port);
    if (want_lan_ip) found.lan_ip = lan ? lan() : api::network::get_lan_ip();
    return found;
  };
  std::exception_ptr failed;
  try {
    SystemFacts found = co_await utils::spawn_blocking(std::move(job));
    co_return found;
  } catch (...) {
    failed = std::current_exception();
  }
  if (utils::is_cancellation(failed)) std::rethrow_exception(failed);
  co_return SystemFacts{.lan_ip = std::unexpected(std::string("lookup failed"))};
}

// The host other programs reach the listener at.
std::string client_host(const core::ProxyConfig& config, const std::expected<std::string, std::string>& lan_ip) {
  if (binds_every_interface(config.host)) return lan_ip ? *lan_ip : std::string("localhost");
  return core::own_proxy_host(config);
}

void show_and_focus(Shell& shell, std::string_view label) {
  (void)shell.show_window(label);
  (void)shell.focus_window(label);
}

std::string action_payload(std::string_view id, std::optional<std::string_view> tool = std::nullopt) {
  std::string out;
  utils::json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.string(id);
  if (tool) {
    w.key("toolId");
    w.string(*tool);
  }
  w.end_object();
  return out;
}

// The listener's facts and the client host, or none without a proxy state.
// Holds the manager's lock for the whole of `use`.
template <class Use>
utils::Awaitable<bool> with_listener(const AppRef& app, Use use) {
  const auto state = app->proxy_state();
  if (!state) co_return false;
  auto guard = co_await state->proxy->mutex.lock();
  const ManagerFacts facts = co_await manager_facts(*state);
  std::expected<std::string, std::string> lan = std::unexpected(std::string());
  if (binds_every_interface(facts.config.host)) {
    auto lookup = [app] { return lan_ip_of(*app); };
    lan = co_await utils::spawn_blocking(std::move(lookup));
  }
  use(client_host(facts.config, lan), facts.port);
  co_return true;
}

utils::Awaitable<void> toggle_system_proxy(const AppRef& app) {
  const auto state = app->proxy_state();
  if (!state) co_return;
  ManagerFacts facts;
  SystemFacts found;
  {
    auto guard = co_await state->proxy->mutex.lock();
    facts = co_await manager_facts(*state);
    found = co_await system_facts(*app, *state, facts, false);
  }
  // Both publish the new status themselves; their errors are dropped.
  if (found.system_proxy_is_self) {
    (void)co_await api::proxy::disable_system_proxy(state);
  } else if (!facts.own_listener && !found.instance_listens) {
    // Pointing the desktop at a port nothing listens on would cut every
    // program that follows the setting off the network.
    VANTREL_LOG_WARN(log(), "代理未在端口 {} 监听，不设置系统代理", facts.port);
  } else {
    (void)co_await api::proxy::enable_system_proxy(state, local_client_host(facts.config), facts.port);
  }
  Menu menu = co_await build_tray_menu(app);
  if (app->shell->tray_exists(kMainTray)) (void)app->shell->set_tray_menu(kMainTray, std::move(menu));
}

}  // namespace

Menu first_tray_menu() {
  return Menu{{MenuEntry::item("show", "显示 Vantrel 主窗口"), MenuEntry::item("quit", "退出")}};
}

Menu tray_menu(const TraySnapshot& s) {
  const char* toggle_proxy = !s.running ? "启动代理" : s.paused ? "继续代理" : "暂停代理";
  Menu menu;
  auto& e = menu.entries;
  e.push_back(MenuEntry::item("show", "显示 Vantrel 主窗口"));
  e.push_back(MenuEntry::item("settings", "设置"));
  e.push_back(MenuEntry::separator());
  e.push_back(MenuEntry::item("toggle_proxy", toggle_proxy));
  e.push_back(MenuEntry::item("toggle_system_proxy", s.system_proxy_is_self ? "✓ 设置为系统代理" : "设置为系统代理"));
  e.push_back(MenuEntry::separator());
  e.push_back(MenuEntry::submenu("quick_start_submenu", "快速启动",
                                 {MenuEntry::item("quick_launch_terminal_proxy", "系统命令行"),
                                  MenuEntry::item("quick_launch_chrome_new", "New Chrome")}));
  e.push_back(MenuEntry::submenu("tools_submenu", "工具栏",
                                 {MenuEntry::item("tool_qr_code", "二维码工具"),
                                  MenuEntry::item("tool_code_snippet", "代码片段工具"),
                                  MenuEntry::item("tool_diff_text", "Diff 文本工具"),
                                  MenuEntry::item("tool_json_preview", "JSON 预览工具"),
                                  MenuEntry::item("tool_json_to_ts", "JSON to TypeScript")}));
  e.push_back(MenuEntry::item("feedback", "Feedback"));
  e.push_back(MenuEntry::separator());
  e.push_back(MenuEntry::item("copy_terminal_cmd", "复制终端代理命令"));
  e.push_back(MenuEntry::separator());
  e.push_back(MenuEntry::submenu("address_submenu", "监听在 " + address_of(s.host, s.port),
                                 {MenuEntry::item("copy_ip", "复制 IP"), MenuEntry::item("copy_port", "复制端口"),
                                  MenuEntry::item("copy_address", "复制IP和端口")}));
  e.push_back(MenuEntry::separator());
  e.push_back(MenuEntry::item("quit", "退出"));
  return menu;
}

ShellResult build_tray(const AppRef& app) {
  const std::weak_ptr<const AppContext> weak = app;
  TraySpec spec;
  spec.id = std::string(kMainTray);
  spec.menu = first_tray_menu();
  spec.menu_on_left_click = true;
  spec.on_menu_click = [weak](std::string id) {
    if (const AppRef held = weak.lock()) dispatch_tray_menu_event(held, std::move(id));
  };
  spec.on_icon_event = [weak](const TrayIconEvent& event) {
    if (const AppRef held = weak.lock()) handle_tray_icon_event(held, event);
  };
  return app->shell->create_tray(std::move(spec));
}

utils::Awaitable<TraySnapshot> tray_snapshot(const AppRef& app) {
  TraySnapshot snapshot;
  const auto state = app->proxy_state();
  if (!state) co_return snapshot;
  auto guard = co_await state->proxy->mutex.lock();
  const ManagerFacts facts = co_await manager_facts(*state);
  const SystemFacts found = co_await system_facts(*app, *state, facts, binds_every_interface(facts.config.host));
  snapshot.running = facts.own_listener || found.instance_listens;
  snapshot.paused = facts.paused;
  snapshot.port = facts.port;
  snapshot.system_proxy_is_self = found.system_proxy_is_self;
  snapshot.host = client_host(facts.config, found.lan_ip);
  co_return snapshot;
}

utils::Awaitable<Menu> build_tray_menu(const AppRef& app) {
  const TraySnapshot snapshot = co_await tray_snapshot(app);
  co_return tray_menu(snapshot);
}

void dispatch_tray_menu_event(const AppRef& app, std::string id) {
  utils::spawn(app->runtime->executor(), handle_tray_menu_event(app, std::move(id)));
}

std::optional<std::string> app_action_payload(std::string_view id) {
  struct Action {
    std::string_view menu_id;
    std::string_view action;
    std::optional<std::string_view> tool;
  };
  static constexpr Action kActions[] = {
      {"toggle_proxy", "toggle-proxy", std::nullopt},
      {"quick_launch_terminal_proxy", "launch-terminal-proxy", std::nullopt},
      {"quick_launch_chrome_new", "launch-chrome-new", std::nullopt},
      {"tool_qr_code", "open-tool-window", "qr-code"},
      {"tool_code_snippet", "open-tool-window", "code-snippet"},
      {"tool_diff_text", "open-tool-window", "diff-text"},
      {"tool_json_preview", "open-tool-window", "json-preview"},
      {"tool_json_to_ts", "open-tool-window", "json-to-ts"},
      {"feedback", "open-feedback", std::nullopt},
  };
  for (const Action& a : kActions) {
    if (a.menu_id == id) return action_payload(a.action, a.tool);
  }
  return std::nullopt;
}

void emit_app_action(Shell& shell, std::string payload) { (void)shell.emit(kAppActionEvent, std::move(payload)); }

std::string terminal_proxy_command(std::string_view host, std::uint16_t port) {
  const std::string address = address_of(host, port);
  return fmt::format("export http_proxy=http://{0} https_proxy=http://{0} all_proxy=socks5://{0}", address);
}

utils::Awaitable<void> handle_tray_menu_event(AppRef app, std::string id) {
  Shell& shell = *app->shell;
  if (id == "show") {
    if (shell.window_exists(kMainWindow)) show_and_focus(shell, kMainWindow);
  } else if (id == "settings") {
    if (shell.window_exists(kSettingsWindow)) {
      std::fputs("设置窗口已存在，显示并聚焦\n", stderr);
      show_and_focus(shell, kSettingsWindow);
    } else {
      std::fputs("设置窗口未找到，尝试创建\n", stderr);
      (void)shell.emit(kOpenSettingsEvent, "null");
    }
  } else if (id == "toggle_system_proxy") {
    co_await toggle_system_proxy(app);
  } else if (id == "copy_ip") {
    std::string host;
    auto take_host = [&host](const std::string& h, std::uint16_t) { host = h; };
    const bool had_state = co_await with_listener(app, take_host);
    if (!had_state) {
      auto lookup = [app] { return lan_ip_of(*app); };
      const auto lan = co_await utils::spawn_blocking(std::move(lookup));
      host = lan ? *lan : std::string("localhost");
    }
    (void)shell.write_clipboard_text(host);
    VANTREL_LOG_INFO(log(), "IP {} 已复制到剪贴板", host);
  } else if (id == "copy_port") {
    auto copy = [&shell](const std::string&, std::uint16_t port) {
      (void)shell.write_clipboard_text(std::to_string(port));
      VANTREL_LOG_INFO(log(), "端口 {} 已复制到剪贴板", port);
    };
    (void)co_await with_listener(app, copy);
  } else if (id == "copy_address") {
    auto copy = [&shell](const std::string& host, std::uint16_t port) {
      const std::string address = address_of(host, port);
      (void)shell.write_clipboard_text(address);
      VANTREL_LOG_INFO(log(), "地址 {} 已复制到剪贴板", address);
    };
    (void)co_await with_listener(app, copy);
  } else if (id == "copy_terminal_cmd") {
    auto copy = [&shell](const std::string& host, std::uint16_t port) {
      (void)shell.write_clipboard_text(terminal_proxy_command(host, port));
      VANTREL_LOG_INFO(log(), "终端代理命令已复制到剪贴板");
    };
    (void)co_await with_listener(app, copy);
  } else if (id == "quit") {
    VANTREL_LOG_INFO(log(), "用户从托盘请求退出应用");
    if (shell.window_exists(kMainWindow)) show_and_focus(shell, kMainWindow);
    (void)shell.emit(kExitRequestedEvent, "null");
  } else if (id == "quick_launch_terminal_proxy" && app->launch) {
    app->launch(QuickLaunch::terminal_proxy);
  } else if (id == "quick_launch_chrome_new" && app->launch) {
    app->launch(QuickLaunch::chrome_new);
  } else if (auto payload = app_action_payload(id)) {
    emit_app_action(shell, std::move(*payload));
  }
  co_return;
}

void handle_tray_icon_event(const AppRef& app, const TrayIconEvent& event) {
  if (event.kind != TrayIconEvent::Kind::click || event.button != TrayIconEvent::Button::left ||
      event.state != TrayIconEvent::ButtonState::up) {
    return;
  }
  if (app->shell->window_exists(kMainWindow)) show_and_focus(*app->shell, kMainWindow);
}

}  // namespace vantrel::app::shell
