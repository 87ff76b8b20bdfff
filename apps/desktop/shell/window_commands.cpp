#include "shell/window_commands.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "shell/manifest.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::app::shell {

namespace {

// Larger than any screen; a size past it is a mistake, not a wish.
constexpr double kLargestSide = 100000;

constexpr std::array<std::string_view, 4> kFixedLabels = {"settings", "send-request", "breakpoints",
                                                          "detached-request"};
constexpr std::string_view kToolWorkbenchPrefix = "tool-workbench-";

constexpr std::array<std::string_view, 22> kWindowCommands = {
    "get_all_windows", "title",        "set_title",        "is_visible",      "is_focused",
    "is_minimized",    "is_maximized", "is_always_on_top", "set_always_on_top", "set_size",
    "center",          "minimize",     "unminimize",       "maximize",        "unmaximize",
    "toggle_maximize", "internal_toggle_maximize",         "close",           "hide",
    "show",            "set_focus",    "start_dragging"};

std::string in_quotes(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string json_text(const json::Value& value) {
  std::string out;
  json::Writer(out).value(value);
  return out;
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

std::expected<void, std::string> read_flag(const json::Value& options, std::string_view key, bool& out) {
  const json::Value* value = member(options, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_boolean()) return std::unexpected(fmt::format("Invalid window options: `{}` must be a boolean", key));
  out = value->get<bool>();
  return {};
}

std::expected<std::optional<double>, std::string> read_length(const json::Value& options, std::string_view key) {
  const json::Value* value = member(options, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_number()) return std::unexpected(fmt::format("Invalid window options: `{}` must be a number", key));
  const double length = value->get<double>();
  if (!std::isfinite(length) || length <= 0 || length > kLargestSide) {
    return std::unexpected(
        fmt::format("Invalid window options: `{}` must be more than 0 and at most {}", key, kLargestSide));
  }
  return length;
}

api::Answer ok_null() { return api::Answer::success("null"); }
api::Answer ok_bool(bool value) { return api::Answer::success(value ? "true" : "false"); }
api::Answer failed(const ShellResult& result) {
  return result ? ok_null() : api::Answer::failure(result.error());
}

}  // namespace

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool is_window_command(std::string_view name) {
  if (name == kCreateWebviewWindow) return true;
  if (!name.starts_with(kWindowPluginPrefix)) return false;
  const std::string_view command = name.substr(kWindowPluginPrefix.size());
  for (const std::string_view known : kWindowCommands) {
    if (known == command) return true;
  }
  return false;
}

bool is_interface_window_label(std::string_view label) {
  for (const std::string_view fixed : kFixedLabels) {
    if (label == fixed) return true;
  }
  if (!label.starts_with(kToolWorkbenchPrefix)) return false;
  const std::string_view tool = label.substr(kToolWorkbenchPrefix.size());
  if (tool.empty() || tool.size() > 64) return false;
  for (const char c : tool) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::expected<std::string, std::string> window_route(std::string_view url) {
  const auto refused = [&] {
    return std::unexpected(fmt::format(
        "Invalid window URL {}: a window shows only the interface's own page (\"index.html#<route>\" or "
        "\"#<route>\")",
        in_quotes(url)));
  };
  // No spaces, controls or backslashes (which browsers read as "/").
  for (const unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return refused();
  }
  const std::size_t hash = url.find('#');
  const std::string_view page = url.substr(0, hash);
  if (page != "" && page != "/" && page != "index.html" && page != "/index.html") return refused();
  return std::string(hash == std::string_view::npos ? std::string_view() : url.substr(hash + 1));
}

std::expected<WindowOptions, std::string> read_window_options(const json::Value& args) {
  const json::Value* options = member(args, "options");
  if (options == nullptr || !options->is_object()) {
    return std::unexpected(std::string("Invalid window options: `options` must be an object"));
  }
  WindowOptions out;
  const json::Value* label = member(*options, "label");
  if (label == nullptr || !label->is_string()) {
    return std::unexpected(std::string("Invalid window options: `label` must be a text"));
  }
  out.label = label->get<std::string>();
  if (!is_interface_window_label(out.label)) {
    return std::unexpected(fmt::format(
        "Invalid window label {}: the interface opens only the windows \"settings\", \"send-request\", "
        "\"breakpoints\", \"detached-request\" and \"tool-workbench-<tool id>\"",
        in_quotes(out.label)));
  }
  const json::Value* url = member(*options, "url");
  if (url != nullptr && !url->is_null()) {
    if (!url->is_string()) return std::unexpected(std::string("Invalid window options: `url` must be a text"));
    auto route = window_route(url->get_ref<const std::string&>());
    if (!route) return std::unexpected(std::move(route.error()));
    out.route = std::move(*route);
  }
  const json::Value* title = member(*options, "title");
  if (title != nullptr && !title->is_null() && !title->is_string()) {
    return std::unexpected(std::string("Invalid window options: `title` must be a text"));
  }
  out.title = title != nullptr && title->is_string() ? title->get<std::string>()
                                                      : std::string(app_manifest().product_name);

  struct Length {
    std::string_view key;
    std::optional<double>* target;
  };
  std::optional<double> width;
  std::optional<double> height;
  for (const Length& length : {Length{"width", &width}, Length{"height", &height},
                               Length{"minWidth", &out.min_width}, Length{"minHeight", &out.min_height},
                               Length{"maxWidth", &out.max_width}, Length{"maxHeight", &out.max_height}}) {
    auto read = read_length(*options, length.key);
    if (!read) return std::unexpected(std::move(read.error()));
    *length.target = *read;
  }
  if (width) out.width = *width;
  if (height) out.height = *height;
  if ((out.min_width && out.max_width && *out.min_width > *out.max_width) ||
      (out.min_height && out.max_height && *out.min_height > *out.max_height)) {
    return std::unexpected(std::string("Invalid window options: a minimum size is larger than the maximum"));
  }

  struct Flag {
    std::string_view key;
    bool* target;
  };
  for (const Flag& flag : {Flag{"center", &out.center}, Flag{"visible", &out.visible},
                           Flag{"decorations", &out.decorations}, Flag{"skipTaskbar", &out.skip_taskbar},
                           Flag{"maximizable", &out.maximizable}, Flag{"resizable", &out.resizable},
                           Flag{"fullscreen", &out.fullscreen}, Flag{"transparent", &out.transparent}}) {
    if (auto read = read_flag(*options, flag.key, *flag.target); !read) return std::unexpected(std::move(read.error()));
  }
  return out;
}

std::string window_page_url(std::string_view base, std::string_view token, std::string_view label,
                            std::string_view route) {
  std::string url = fmt::format("{}index.html#token={}&label={}&native=1", base, percent_encoded(token),
                                percent_encoded(label));
  if (!route.empty()) url += "&route=" + percent_encoded(route);
  return url;
}

std::optional<api::Answer> call_window_command(Shell& shell, std::string_view name, const json::Value& args,
                                               std::string_view caller) {
  if (!is_window_command(name)) return std::nullopt;
  if (name == kCreateWebviewWindow) {
    auto options = read_window_options(args);
    if (!options) return api::Answer::failure(std::move(options.error()));
    if (shell.window_exists(options->label)) {
      return api::Answer::failure(fmt::format("A window labelled {} exists already", in_quotes(options->label)));
    }
    return failed(shell.create_window(*options));
  }

  const std::string_view command = name.substr(kWindowPluginPrefix.size());
  if (command == "get_all_windows") {
    json::Value labels = json::Value::array();
    for (std::string& label : shell.window_labels()) labels.push_back(std::move(label));
    return api::Answer::success(json_text(labels));
  }

  std::string label(caller);
  if (const json::Value* named = member(args, "label"); named != nullptr && !named->is_null()) {
    if (!named->is_string()) return api::Answer::failure("Invalid window arguments: `label` must be a text");
    label = named->get<std::string>();
  }
  if (!shell.window_exists(label)) return api::Answer::failure(fmt::format("Window {} not found", in_quotes(label)));

  if (command == "title" || command.starts_with("is_")) {
    auto status = shell.window_status(label);
    if (!status) return api::Answer::failure(std::move(status.error()));
    if (command == "title") return api::Answer::success(json_text(json::Value(status->title)));
    if (command == "is_visible") return ok_bool(status->visible);
    if (command == "is_focused") return ok_bool(status->focused);
    if (command == "is_minimized") return ok_bool(status->minimized);
    if (command == "is_maximized") return ok_bool(status->maximized);
    return ok_bool(status->always_on_top);
  }

  const json::Value* value = member(args, "value");
  if (command == "set_title") {
    if (value == nullptr || !value->is_string()) {
      return api::Answer::failure("Invalid window arguments: `value` must be a text");
    }
    return failed(shell.set_window_title(label, value->get<std::string>()));
  }
  if (command == "set_always_on_top") {
    if (value == nullptr || !value->is_boolean()) {
      return api::Answer::failure("Invalid window arguments: `value` must be a boolean");
    }
    return failed(shell.set_window_always_on_top(label, value->get<bool>()));
  }
  if (command == "set_size") {
    const json::Value* width = value != nullptr ? member(*value, "width") : nullptr;
    const json::Value* height = value != nullptr ? member(*value, "height") : nullptr;
    const auto usable = [](const json::Value* v) {
      return v != nullptr && v->is_number() && std::isfinite(v->get<double>()) && v->get<double>() > 0 &&
             v->get<double>() <= kLargestSide;
    };
    if (!usable(width) || !usable(height)) {
      return api::Answer::failure(
          "Invalid window arguments: `value` must be {width, height}, each more than 0 and at most 100000");
    }
    return failed(shell.set_window_size(label, width->get<double>(), height->get<double>()));
  }
  if (command == "show") return failed(shell.show_window(label));
  if (command == "hide") return failed(shell.hide_window(label));
  if (command == "unminimize") return failed(shell.unminimize_window(label));
  if (command == "set_focus") return failed(shell.focus_window(label));
  if (command == "close" && label == kMainWindow) {
    // The program lives on in the tray: its main window only hides.
    return failed(shell.hide_window(label));
  }
  static constexpr std::pair<std::string_view, WindowAction> kActions[] = {
      {"minimize", WindowAction::minimize},
      {"maximize", WindowAction::maximize},
      {"unmaximize", WindowAction::unmaximize},
      {"toggle_maximize", WindowAction::toggle_maximize},
      {"internal_toggle_maximize", WindowAction::toggle_maximize},
      {"close", WindowAction::close},
      {"center", WindowAction::center},
      {"start_dragging", WindowAction::start_dragging},
  };
  for (const auto& [known, action] : kActions) {
    if (known == command) return failed(shell.window_action(label, action));
  }
  return api::Answer::failure("Command " + std::string(name) + " not found");
}

}  // namespace vantrel::app::shell
