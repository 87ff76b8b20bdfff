// A shell without a window system for the desktop logic's tests: windows are
// labels with a visible and a minimised flag, and every call is recorded in
// order, so a test can check what the logic asked for and in which order.
// Any call may be made to fail.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace vantrel::app::shell::testing {

class FakeShell final : public Shell {
 public:
  struct Window {
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool decorated = true;
    bool maximized = false;
    bool always_on_top = false;
    std::string title{};
    double width = 0;
    double height = 0;
    // What the window was created with, for one the interface opened.
    std::optional<WindowOptions> options{};
  };
  struct Emitted {
    std::string event;
    std::string payload;
    friend bool operator==(const Emitted&, const Emitted&) = default;
  };

  void add_window(std::string label) { add_window(std::move(label), Window{}); }
  void add_window(std::string label, Window window) {
    std::lock_guard lock(mutex_);
    windows_[std::move(label)] = window;
  }
  // Calls whose name is in here fail ("show_window", "emit", ...).
  void fail(std::string call) {
    std::lock_guard lock(mutex_);
    failing_.insert(std::move(call));
  }

  std::optional<Window> window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  // "show_window main", "emit app-exit-requested", ... in the order made.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<std::string> clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  std::vector<Menu> menus_set() const {
    std::lock_guard lock(mutex_);
    return menus_;
  }
  std::optional<TraySpec> tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
  }
  std::vector<int> exits_requested() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Waits for the number of calls that start with `prefix` to reach `count`.
  bool wait_calls(const std::string& prefix, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
               return c.starts_with(prefix);
             })) >= count;
    });
  }

  bool window_exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }
  std::expected<bool, std::string> window_visible(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (failing_.contains("window_visible")) return std::unexpected(std::string("refused"));
    const auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("no window"));
    return it->second.visible;
  }
  ShellResult show_window(std::string_view label) override {
    return change("show_window", label, [](Window& w) { w.visible = true; });
  }
  ShellResult hide_window(std::string_view label) override {
    return change("hide_window", label, [](Window& w) { w.visible = false; });
  }
  ShellResult unminimize_window(std::string_view label) override {
    return change("unminimize_window", label, [](Window& w) { w.minimized = false; });
  }
  ShellResult focus_window(std::string_view label) override {
    return change("focus_window", label, [](Window& w) { w.focused = true; });
  }
  ShellResult set_window_decorations(std::string_view label, bool decorated) override {
    return change("set_window_decorations", label, [decorated](Window& w) { w.decorated = decorated; });
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return labels;
  }
  std::expected<WindowStatus, std::string> window_status(std::string_view label) override {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("no window"));
    const Window& w = it->second;
    return WindowStatus{w.title, w.visible, w.focused, w.minimized, w.maximized, w.always_on_top};
  }
  ShellResult window_action(std::string_view label, WindowAction action) override {
    static constexpr const char* kNames[] = {"minimize", "maximize", "unmaximize", "toggle_maximize",
                                             "close",    "center",   "start_dragging"};
    const std::string call = std::string("window_action ") + kNames[static_cast<int>(action)];
    if (action == WindowAction::close) {
      std::lock_guard lock(mutex_);
      record(call + " " + std::string(label));
      if (windows_.erase(std::string(label)) == 0) return std::unexpected(std::string("no window"));
      return {};
    }
    return change(call.c_str(), label, [action](Window& w) {
      if (action == WindowAction::minimize) w.minimized = true;
      if (action == WindowAction::maximize) w.maximized = true;
      if (action == WindowAction::unmaximize) w.maximized = false;
      if (action == WindowAction::toggle_maximize) w.maximized = !w.maximized;
    });
  }
  ShellResult set_window_title(std::string_view label, std::string title) override {
    return change("set_window_title", label, [&title](Window& w) { w.title = std::move(title); });
  }
  ShellResult set_window_always_on_top(std::string_view label, bool on_top) override {
    return change("set_window_always_on_top", label, [on_top](Window& w) { w.always_on_top = on_top; });
  }
  ShellResult set_window_size(std::string_view label, double width, double height) override {
    return change("set_window_size", label, [width, height](Window& w) {
      w.width = width;
      w.height = height;
    });
  }
  ShellResult create_window(const WindowOptions& options) override {
    std::lock_guard lock(mutex_);
    record("create_window " + options.label);
    if (failing_.contains("create_window")) return std::unexpected(std::string("refused"));
    if (windows_.contains(options.label)) return std::unexpected(std::string("exists"));
    Window w;
    w.visible = options.visible;
    w.decorated = options.decorations;
    w.title = options.title;
    w.width = options.width;
    w.height = options.height;
    w.options = options;
    windows_[options.label] = std::move(w);
    return {};
  }
  ShellResult emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    record("emit " + std::string(event));
    if (failing_.contains("emit")) return std::unexpected(std::string("refused"));
    emitted_.push_back({std::string(event), std::move(payload_json)});
    return {};
  }
  ShellResult create_tray(TraySpec spec) override {
    std::lock_guard lock(mutex_);
    record("create_tray " + spec.id);
    if (failing_.contains("create_tray")) return std::unexpected(std::string("no tray host"));
    tray_ = std::move(spec);
    return {};
  }
  bool tray_exists(std::string_view id) override {
    std::lock_guard lock(mutex_);
    return tray_ && tray_->id == id;
  }
  ShellResult set_tray_menu(std::string_view id, Menu menu) override {
    std::lock_guard lock(mutex_);
    record("set_tray_menu " + std::string(id));
    if (failing_.contains("set_tray_menu")) return std::unexpected(std::string("refused"));
    if (!tray_ || tray_->id != id) return std::unexpected(std::string("no tray"));
    tray_->menu = menu;
    menus_.push_back(std::move(menu));
    return {};
  }
  ShellResult write_clipboard_text(std::string text) override {
    std::lock_guard lock(mutex_);
    record("write_clipboard_text");
    if (failing_.contains("write_clipboard_text")) return std::unexpected(std::string("refused"));
    clipboard_.push_back(std::move(text));
    return {};
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    record("request_exit " + std::to_string(code));
    exits_.push_back(code);
  }
  ShellResult open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    record("open_url " + std::string(url));
    return {};
  }

  // The tray's callbacks, as the window system would call them.
  void click_menu(const std::string& id) {
    std::function<void(std::string)> click;
    {
      std::lock_guard lock(mutex_);
      if (tray_) click = tray_->on_menu_click;
    }
    if (click) click(id);
  }
  void icon_event(const TrayIconEvent& event) {
    std::function<void(const TrayIconEvent&)> handler;
    {
      std::lock_guard lock(mutex_);
      if (tray_) handler = tray_->on_icon_event;
    }
    if (handler) handler(event);
  }

 private:
  template <class F>
  ShellResult change(const char* call, std::string_view label, F f) {
    std::lock_guard lock(mutex_);
    record(std::string(call) + " " + std::string(label));
    if (failing_.contains(call)) return std::unexpected(std::string("refused"));
    const auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("no window"));
    f(it->second);
    return {};
  }
  void record(std::string call) {
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Window> windows_;
  std::set<std::string> failing_;
  std::vector<std::string> calls_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> clipboard_;
  std::vector<Menu> menus_;
  std::vector<int> exits_;
  std::optional<TraySpec> tray_;
};

}  // namespace vantrel::app::shell::testing
