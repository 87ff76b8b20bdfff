// The tray icon and its menu: the program's standing presence on the
// desktop. It brings the main window back, shows whether the proxy runs and
// whether the desktop's proxy setting points at it, and carries the quick
// actions. The window actions, the system-proxy switch, the clipboard copies
// and the quit request are done here; everything the interface does
// (starting or pausing the proxy, tool windows, the feedback page) is asked
// of it with the event "app-action".
//
// The menu is rebuilt as a whole from a snapshot of the state; nothing in it
// is changed in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_context.hpp"
#include "shell/shell.hpp"
#include "utils/stream.hpp"

namespace vantrel::app::shell {

inline constexpr std::string_view kAppActionEvent = "app-action";
inline constexpr std::string_view kOpenSettingsEvent = "open-settings";

// What one menu shows. The defaults are the menu's without a proxy state.
struct TraySnapshot {
  // The proxy listens (its own listener, or another live instance of this
  // program's on the configured port).
  bool running = false;
  bool paused = false;
  // The port the proxy listens on, else the configured one.
  std::uint16_t port = 8800;
  // The desktop's proxy setting is switched on at this program's port.
  bool system_proxy_is_self = false;
  // The address other machines and programs reach the proxy at: the LAN
  // address when it listens on every interface, else the address it is
  // bound to.
  std::string host = "localhost";

  friend bool operator==(const TraySnapshot&, const TraySnapshot&) = default;
};

// The two entries the tray starts with: "show" and "quit".
Menu first_tray_menu();
// The fifteen entries of the full menu, from a snapshot.
Menu tray_menu(const TraySnapshot& snapshot);

// Creates the tray icon "main" with the first menu; its clicks go to the
// handlers below. The shell's error when it cannot (no tray host, no icon).
ShellResult build_tray(const AppRef& app);

// The state now: the manager's settings and listener under its lock, the
// desktop's proxy setting and the LAN address read on the blocking pool.
utils::Awaitable<TraySnapshot> tray_snapshot(const AppRef& app);
utils::Awaitable<Menu> build_tray_menu(const AppRef& app);

// The shell's menu callback: the click runs as a task of its own.
void dispatch_tray_menu_event(const AppRef& app, std::string id);
// One click on the item `id`; an id of no item (a submenu's) does nothing.
utils::Awaitable<void> handle_tray_menu_event(AppRef app, std::string id);
// A left click on the icon (on release) shows the main window; the menu
// opens as well. Every other icon event is ignored.
void handle_tray_icon_event(const AppRef& app, const TrayIconEvent& event);

// The "app-action" payload of a menu id that asks the interface to act:
// {"id": ...} with "toolId" second for the tool windows. None for any other.
std::optional<std::string> app_action_payload(std::string_view id);
// Emits "app-action" with `payload` to every page; a failure is dropped.
void emit_app_action(Shell& shell, std::string payload);

// One line for a POSIX shell that sends its programs through the proxy.
std::string terminal_proxy_command(std::string_view host, std::uint16_t port);

}  // namespace vantrel::app::shell
