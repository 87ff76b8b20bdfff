// What the desktop logic asks of the window system: windows by label, named
// events to every page, the tray icon with its menu, the clipboard, the
// exit of the event loop and the opening of links. The native front (GTK)
// implements it; the unit tests use a fake that records every call.
//
// Every operation may be called from any thread. An implementation carries
// the work over to its own UI thread when it has to; operations that answer
// (a window's existence or visibility) may wait briefly for that thread, but
// must not wait on themselves when they are called on it.
//
// Failures come back as a text and are mostly dropped by the callers: a
// window that cannot be shown or a clipboard that cannot be written changes
// nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::app::shell {

using ShellResult = std::expected<void, std::string>;

// The label of the program's main window, created hidden at start.
inline constexpr std::string_view kMainWindow = "main";
// The label of the settings window, created by the interface when asked.
inline constexpr std::string_view kSettingsWindow = "settings";
// The id of the one tray icon.
inline constexpr std::string_view kMainTray = "main";

// --- The tray menu as plain data ------------------------------------------

// One entry of a menu. A separator has no id and no text; a submenu has an
// id, a text and its own entries; an item has an id and a text, and is a
// check item when `checked` says so.
struct MenuEntry {
  enum class Kind : std::uint8_t { item, separator, submenu };

  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  // Shown with a check box, ticked or not; a plain item when false.
  bool checkable = false;
  bool checked = false;
  std::vector<MenuEntry> entries;  // submenus only

  static MenuEntry item(std::string id, std::string text) {
    MenuEntry e;
    e.id = std::move(id);
    e.text = std::move(text);
    return e;
  }
  static MenuEntry separator() {
    MenuEntry e;
    e.kind = Kind::separator;
    return e;
  }
  static MenuEntry submenu(std::string id, std::string text, std::vector<MenuEntry> entries) {
    MenuEntry e;
    e.kind = Kind::submenu;
    e.id = std::move(id);
    e.text = std::move(text);
    e.entries = std::move(entries);
    return e;
  }

  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct Menu {
  std::vector<MenuEntry> entries;
  friend bool operator==(const Menu&, const Menu&) = default;
};

// --- Events the shell delivers to the logic ---------------------------------

// A click on the tray icon itself (not on its menu).
struct TrayIconEvent {
  enum class Kind : std::uint8_t { click, double_click, enter, move, leave };
  enum class Button : std::uint8_t { left, right, middle };
  enum class ButtonState : std::uint8_t { up, down };

  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
};

// What the shell creates the tray icon from. The icon is the application's
// default window icon; `on_menu_click` gets the id of the clicked item and
// runs on the UI thread (it must return at once), as does `on_icon_event`.
struct TraySpec {
  std::string id{kMainTray};
  Menu menu;
  // The menu opens on a left click too, not only on a right one.
  bool menu_on_left_click = true;
  std::function<void(std::string id)> on_menu_click;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

// An event of one window, handed to the logic with the window's label. The
// logic sets `prevent_close` to keep a window that was asked to close.
struct WindowEvent {
  enum class Kind : std::uint8_t { close_requested, destroyed, focused, moved, resized, other };
  Kind kind = Kind::other;
  bool prevent_close = false;
};

// An event of the event loop. On `exit_requested` the logic sets
// `prevent_exit` to hold the exit back; `exit` is the loop ending.
struct RunEvent {
  enum class Kind : std::uint8_t { ready, exit_requested, exit, other };
  Kind kind = Kind::other;
  // The code the exit was asked with (exit_requested only).
  int exit_code = 0;
  bool prevent_exit = false;
};

// --- Windows the interface opens and asks about ----------------------------

// A window the interface opens, its options already checked. The page is the
// interface's own, with `route` as its screen.
struct WindowOptions {
  std::string label;
  std::string route;  // the fragment of the page's URL, empty for the main screen
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool skip_taskbar = false;
  bool maximizable = true;
  bool resizable = true;
  bool fullscreen = false;
  bool transparent = false;

  friend bool operator==(const WindowOptions&, const WindowOptions&) = default;
};

// What a page may ask about a window.
struct WindowStatus {
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool always_on_top = false;

  friend bool operator==(const WindowStatus&, const WindowStatus&) = default;
};

// What a page may do to a window besides showing, hiding, un-minimising and
// focusing it. `close` goes the way of the user's close: the main window
// hides, any other window goes and its label is free again.
enum class WindowAction : std::uint8_t { minimize, maximize, unmaximize, toggle_maximize, close, center, start_dragging };

// --- The shell ---------------------------------------------------------------

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows, by their label (compared byte for byte).
  virtual bool window_exists(std::string_view label) = 0;
  virtual std::expected<bool, std::string> window_visible(std::string_view label) = 0;
  virtual ShellResult show_window(std::string_view label) = 0;
  virtual ShellResult hide_window(std::string_view label) = 0;
  virtual ShellResult unminimize_window(std::string_view label) = 0;
  virtual ShellResult focus_window(std::string_view label) = 0;
  // The native frame and title bar.
  virtual ShellResult set_window_decorations(std::string_view label, bool decorated) = 0;

  // The labels of the windows that exist, in label order.
  virtual std::vector<std::string> window_labels() = 0;
  virtual std::expected<WindowStatus, std::string> window_status(std::string_view label) = 0;
  virtual ShellResult window_action(std::string_view label, WindowAction action) = 0;
  virtual ShellResult set_window_title(std::string_view label, std::string title) = 0;
  virtual ShellResult set_window_always_on_top(std::string_view label, bool on_top) = 0;
  // The size of the window's content, in logical pixels.
  virtual ShellResult set_window_size(std::string_view label, double width, double height) = 0;
  // A new window with its web view showing the interface; fails when a
  // window of that label exists.
  virtual ShellResult create_window(const WindowOptions& options) = 0;

  // A named event to every page of every window and every listener, with
  // its payload as JSON text ("null" for none).
  virtual ShellResult emit(std::string_view event, std::string payload_json) = 0;

  // The tray icon: created once, afterwards only its menu is replaced, as a
  // whole. Creating fails when the desktop has no tray host or the
  // application has no icon.
  virtual ShellResult create_tray(TraySpec spec) = 0;
  virtual bool tray_exists(std::string_view id) = 0;
  virtual ShellResult set_tray_menu(std::string_view id, Menu menu) = 0;

  virtual ShellResult write_clipboard_text(std::string text) = 0;

  // Asks the event loop to end with `code`. The loop first delivers an
  // `exit_requested` run event, which the logic may hold back; the process
  // ends after the `exit` run event.
  virtual void request_exit(int code) = 0;

  // Opens a link with the desktop's handler for its scheme.
  virtual ShellResult open_url(std::string_view url) = 0;
};

}  // namespace vantrel::app::shell
