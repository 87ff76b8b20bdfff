// The window calls of the pages, answered over a Shell: the interface opens
// its secondary windows and drives its frameless windows through them (it
// draws its own title bar and controls).
//
//   plugin:webview|create_webview_window {options: {label, url, title, width, height, minWidth?, minHeight?,
//       maxWidth?, maxHeight?, center?, visible?, decorations?, skipTaskbar?, maximizable?, resizable?,
//       titleBarStyle?, hiddenTitle?, transparent?, fullscreen?}}            -> null once the web view exists
//   plugin:window|get_all_windows                                            -> [label, ...]
//   plugin:window|title / is_visible / is_focused / is_minimized / is_maximized / is_always_on_top {label?}
//   plugin:window|set_title {label?, value} / set_always_on_top {label?, value}
//   plugin:window|set_size {label?, value: {width, height}}
//   plugin:window|center / minimize / unminimize / maximize / unmaximize / toggle_maximize / close / hide /
//       show / set_focus / start_dragging {label?}                          -> null
//
// A call without `label` is about the calling window. A window's page is the
// interface's own: the URL given names only the screen (its fragment), and
// any URL that could lead elsewhere is refused.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/command_call.hpp"
#include "shell/shell.hpp"

namespace vantrel::app::shell {

namespace json = utils::json;

inline constexpr std::string_view kWindowPluginPrefix = "plugin:window|";
inline constexpr std::string_view kCreateWebviewWindow = "plugin:webview|create_webview_window";

// Whether call_window_command answers `name`.
bool is_window_command(std::string_view name);

// The labels the interface's windows have: "settings", "send-request",
// "breakpoints", "detached-request" and "tool-workbench-" + a tool id of
// lower-case letters, digits and "-".
bool is_interface_window_label(std::string_view label);

// The screen a window's URL names: its fragment (empty when it has none).
// Only the interface's own page is accepted: "", "/", "index.html" or
// "/index.html" before the "#", with no scheme, host or query.
std::expected<std::string, std::string> window_route(std::string_view url);

// The options of a create_webview_window call, checked.
std::expected<WindowOptions, std::string> read_window_options(const json::Value& args);

// The address a window's web view loads: "<base>index.html#token=<token>&label=<label>&native=1", and
// "&route=<route>" when there is a route, each value percent-encoded. The
// fragment never reaches the server; the page reads token, label and route
// from it.
std::string window_page_url(std::string_view base, std::string_view token, std::string_view label,
                            std::string_view route = {});

// Text with everything but letters, digits and "-_.~" percent-encoded.
std::string percent_encoded(std::string_view text);

// One window call of the page of window `caller`; none when `name` is not
// one. Runs where the shell's calls may wait for its UI thread (on that
// thread, in the window front).
std::optional<api::Answer> call_window_command(Shell& shell, std::string_view name, const json::Value& args,
                                               std::string_view caller);

}  // namespace vantrel::app::shell
