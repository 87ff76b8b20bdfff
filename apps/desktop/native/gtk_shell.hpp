// The Shell over GTK 3, WebKitGTK and ayatana-appindicator. GTK lives on the
// thread that made this object (the process's main thread); every operation
// called from another thread is carried over to it with the main context.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/interface_server.hpp"
#include "shell/manifest.hpp"
#include "shell/shell.hpp"
#include "shell/window_state.hpp"

typedef struct _AppIndicator AppIndicator;

namespace vantrel::app::native {

// Runs `work` on the main thread: at once when called there, otherwise
// queued to the main context.
void on_main_thread(std::function<void()> work);

// Whether a tray host (a StatusNotifier watcher) is on the session bus.
bool tray_host_present();

class GtkShell final : public shell::Shell {
 public:
  struct Hooks {
    std::function<void(std::string_view label, shell::WindowEvent&)> window_event;
    std::function<void(shell::RunEvent&)> run_event;
    // The main window's page has painted for the first time.
    std::function<void()> first_paint;
  };

  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // Where the windows' pages come from; none until the server runs.
  void set_interface(shell::InterfaceServer* server);

  // A window with its web view, created hidden, from the manifest's options,
  // where it was when the program last ended. Main thread only.
  void create_window(const shell::WindowConfig& config);
  // Loads the interface's page into the window (main thread only).
  void load_interface(std::string_view label);

  // Where the windows' places are kept between runs; none: nowhere.
  void set_window_state_file(std::filesystem::path file) { window_state_file_ = std::move(file); }
  // Writes what `flags` picks of every window's place into the file (main
  // thread only); the other windows' entries stay.
  void save_window_states(std::uint32_t flags);
  // Puts the window back where the file says (main thread only).
  void restore_window_state(std::string_view label, std::uint32_t flags);
  // Starts the web process early, before there is a page to show.
  void warm_up(std::string_view label);
  GtkWindow* gtk_window(std::string_view label);

  // The event loop on this thread: the ready event, everything until an exit
  // that is let through, then the exit event.
  void run_loop();

  // ---- shell::Shell ----
  bool window_exists(std::string_view label) override;
  std::expected<bool, std::string> window_visible(std::string_view label) override;
  shell::ShellResult show_window(std::string_view label) override;
  shell::ShellResult hide_window(std::string_view label) override;
  shell::ShellResult unminimize_window(std::string_view label) override;
  shell::ShellResult focus_window(std::string_view label) override;
  shell::ShellResult set_window_decorations(std::string_view label, bool decorated) override;
  std::vector<std::string> window_labels() override;
  std::expected<shell::WindowStatus, std::string> window_status(std::string_view label) override;
  shell::ShellResult window_action(std::string_view label, shell::WindowAction action) override;
  shell::ShellResult set_window_title(std::string_view label, std::string title) override;
  shell::ShellResult set_window_always_on_top(std::string_view label, bool on_top) override;
  shell::ShellResult set_window_size(std::string_view label, double width, double height) override;
  shell::ShellResult create_window(const shell::WindowOptions& options) override;
  shell::ShellResult emit(std::string_view event, std::string payload_json) override;
  shell::ShellResult create_tray(shell::TraySpec spec) override;
  bool tray_exists(std::string_view id) override;
  shell::ShellResult set_tray_menu(std::string_view id, shell::Menu menu) override;
  shell::ShellResult write_clipboard_text(std::string text) override;
  void request_exit(int code) override;
  shell::ShellResult open_url(std::string_view url) override;

  struct Window {
    std::string label;
    std::string route;  // the screen the page shows; empty for the main screen
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool loaded = false;
    bool painted = false;
    bool maximizable = true;
    bool always_on_top = false;
    bool maximized = false;
    bool fullscreen = false;
    // The last size and place while neither maximised nor full screen.
    shell::SavedWindow normal;
  };

 private:
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  // Runs `work` on the main thread and waits (briefly) for its answer.
  template <class T>
  T ask_ui(std::function<T()> work, T otherwise);
  Window* find(std::string_view label);
  // What the window is made of, whoever asked for it.
  struct Spec {
    std::string label;
    std::string route;
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool resizable = true;
    bool decorations = true;
    bool maximizable = true;
    bool skip_taskbar = false;
    bool center = false;
    std::optional<shell::Rgba> background;
  };
  Window& build_window(const Spec& spec);
  shell::SavedWindow current_place(const Window& w) const;
  void save_window_state(const Window& w);
  shell::ShellResult with_window(std::string_view label, std::function<void(Window&)> work);
  void exit_requested(int code);
  GtkWidget* build_menu(const std::vector<shell::MenuEntry>& entries);

  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);

  std::thread::id ui_thread_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, Window, std::less<>> windows_;
  // Set on the main thread once the server runs; emits come from any thread.
  std::atomic<shell::InterfaceServer*> server_{nullptr};
  std::string page_url_;
  Hooks hooks_;
  AppIndicator* tray_ = nullptr;
  // Set once, before tray_ready_: read from any thread after it.
  std::string tray_id_;
  std::atomic<bool> tray_ready_{false};
  std::function<void(std::string)> on_menu_click_;
  std::string icon_file_;
  bool running_ = false;
  bool quitting_ = false;
  std::filesystem::path window_state_file_;
};

}  // namespace vantrel::app::native
