#include "native/native_front.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>

#include <unistd.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "api/application.hpp"
#include "headless.hpp"
#include "native/gtk_main.hpp"
#include "native/shell_plugins.hpp"
#include "native/tray.hpp"
#include "platform/app_icon.hpp"
#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/url_scheme.hpp"
#include "shell/interface_server.hpp"
#include "shell/manifest.hpp"
#include "utils/log.hpp"

namespace vantrel::app::native {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib");
  return logger;
}

constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kScheme = "vantrel";
// A test (or a user) names a file here to get a picture of the main window
// once its page has painted.
constexpr const char* kSnapshotVariable = "VANTREL_WINDOW_SNAPSHOT";

// Milliseconds since this process started, from the kernel's record of the
// start (clock ticks since boot) and the boot clock.
long long ms_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields count from the
  // last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Field 22 (starttime) is the 20th after the command name.
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long long started_ms = static_cast<long long>(ticks) * 1000 / (hz > 0 ? hz : 100);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - started_ms;
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

GdkPixbuf* icon_pixbuf() {
  const std::vector<std::uint8_t>& rgba = shell::default_window_icon();
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// One window of the program: a GTK window holding one web view.
struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;
  bool painted = false;
};

class GtkFront final : public std::enable_shared_from_this<GtkFront> {
 public:
  GtkFront(const platform::AppConfig& config, std::vector<std::string> args,
           std::unique_ptr<shell::PrimaryInstance> instance)
      : config_(config), args_(std::move(args)), instance_(std::move(instance)), run_(config) {}

  int run();

  // ---- Used by the plug-in calls and the tray (main thread) ---------------
  Window* window(std::string_view label) {
    const auto found = windows_.find(std::string(label));
    return found == windows_.end() ? nullptr : &found->second;
  }
  void show_main_window();
  void emit(std::string_view event, utils::json::Value payload);
  // An exit asked of the shell: ended when the user confirmed it, otherwise
  // held back and the interface asked to confirm.
  void exit_requested();
  void quit() {
    if (!quitting_) {
      quitting_ = true;
      gtk_main_quit();
    }
  }

 private:
  Window& create_window(std::string_view label, std::string_view title, int width, int height);
  void load_interface(Window& w);
  bool setup();
  void handed_over(shell::Handover handover);
  void deliver_deep_link(const std::vector<std::string>& args);

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // the interface draws its own menus
  }
  void first_paint(Window& w);

  const platform::AppConfig& config_;
  std::vector<std::string> args_;
  std::unique_ptr<shell::PrimaryInstance> instance_;
  CoreRun run_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, Window, std::less<>> windows_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<ShellPlugins> plugins_;
  std::string page_url_;
  bool quitting_ = false;
};

// ---- Windows ------------------------------------------------------------------

Window& GtkFront::create_window(std::string_view label, std::string_view title, int width, int height) {
  Window& w = windows_[std::string(label)];
  w.label = std::string(label);
  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w.window, std::string(title).c_str());
  gtk_window_set_default_size(w.window, width, height);
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_icon(w.window, icon);
  g_object_unref(icon);
  // Every web view shares the one context: cookies, storage and the web
  // process pool of the program.
  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA background{23 / 255.0, 25 / 255.0, 27 / 255.0, 1.0};
  webkit_web_view_set_background_color(w.view, &background);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_object_set_data_full(G_OBJECT(w.window), "vantrel-label", g_strdup(w.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(w.view), "vantrel-label", g_strdup(w.label.c_str()), g_free);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(w.view, "context-menu", G_CALLBACK(on_context_menu), this);
  gtk_widget_show(GTK_WIDGET(w.view));
  return w;
}

void GtkFront::load_interface(Window& w) {
  if (page_url_.empty()) return;
  // The token travels in the fragment, which the page reads and no request
  // carries; the label tells the page which window it is.
  const std::string url = page_url_ + "#token=" + percent_encoded(run_.interface_server()->token()) +
                          "&label=" + percent_encoded(w.label);
  webkit_web_view_load_uri(w.view, url.c_str());
}

gboolean GtkFront::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkFront*>(data);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "vantrel-label"));
  if (label != nullptr && std::string_view(label) == kMainLabel && !self->quitting_) {
    gtk_widget_hide(widget);
    VANTREL_LOG_INFO(log(), "主窗口被隐藏到后台，应用仍在运行");
    return TRUE;
  }
  VANTREL_LOG_INFO(log(), "非主窗口 '{}' 已关闭", label != nullptr ? label : "");
  if (label != nullptr) self->windows_.erase(std::string(label));
  return FALSE;
}

void GtkFront::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkFront*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "vantrel-label"));
  Window* w = label != nullptr ? self->window(label) : nullptr;
  if (w == nullptr || w->loaded) return;
  // about:blank, loaded while the core starts to have the web process up
  // early, does not count.
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !std::string_view(uri).starts_with("http")) return;
  w->loaded = true;
  if (w->label != kMainLabel) return;
  // Two animation frames after the load the page has been painted.
  webkit_web_view_evaluate_javascript(
      view, "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))", -1, nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        auto* front = static_cast<GtkFront*>(user);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        if (Window* main = front->window(kMainLabel)) front->first_paint(*main);
      },
      self);
}

void GtkFront::first_paint(Window& w) {
  if (w.painted) return;
  w.painted = true;
  VANTREL_LOG_INFO(log(), "Window: first paint {}ms after start", ms_since_process_start());
  const auto snapshot = platform::env_text(kSnapshotVariable);
  if (!snapshot || snapshot->empty()) return;
  // The picture is taken from the window as the display shows it, after the
  // frame that is being drawn now.
  auto* path = new std::string(*snapshot);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer data) -> gboolean {
        auto* target = static_cast<std::string*>(data);
        auto* front = static_cast<GtkFront*>(g_object_get_data(G_OBJECT(gtk_window_list_toplevels()->data),
                                                               "vantrel-front"));
        (void)front;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
          const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "vantrel-label"));
          if (label == nullptr || std::string_view(label) != kMainLabel) continue;
          GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(it->data));
          if (gdk == nullptr) break;
          GdkPixbuf* picture =
              gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
          GError* error = nullptr;
          if (picture == nullptr || !gdk_pixbuf_save(picture, (*target + ".part").c_str(), "png", &error, nullptr)) {
            VANTREL_LOG_WARN(log(), "Window snapshot failed: {}", error != nullptr ? error->message : "no picture");
          } else {
            std::rename((*target + ".part").c_str(), target->c_str());
            VANTREL_LOG_INFO(log(), "Window snapshot written to {}", *target);
          }
          if (error != nullptr) g_error_free(error);
          if (picture != nullptr) g_object_unref(picture);
          break;
        }
        g_list_free(toplevels);
        return G_SOURCE_REMOVE;
      },
      path, [](gpointer data) { delete static_cast<std::string*>(data); });
}

// Links the page opens in a new window, and navigations away from the
// interface, go to the system's handler when their scheme is one the program
// opens; nothing else ever leaves or replaces the interface.
gboolean GtkFront::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<GtkFront*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  const bool own_page = uri == "about:blank" || (!self->page_url_.empty() && uri.starts_with(self->page_url_));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    open_link(uri);
  }
  return TRUE;
}

GtkWidget* GtkFront::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  open_link(webkit_uri_request_get_uri(request));
  return nullptr;
}

void GtkFront::show_main_window() {
  Window* w = window(kMainLabel);
  if (w == nullptr) return;
  if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) gtk_widget_show(GTK_WIDGET(w->window));
  gtk_window_deiconify(w->window);
  gtk_window_present(w->window);
}

void GtkFront::emit(std::string_view event, utils::json::Value payload) {
  if (const shell::InterfaceServer* server = run_.interface_server()) server->emit(event, std::move(payload));
}

void GtkFront::exit_requested() {
  VANTREL_LOG_INFO(log(), "捕获到退出请求事件");
  if (api::exit_confirmed()) {
    quit();
    return;
  }
  emit("app-exit-requested", utils::json::Value());
}

// ---- Single instance and deep links ------------------------------------------

void GtkFront::deliver_deep_link(const std::vector<std::string>& args) {
  const auto link = shell::find_scheme_link(args, kScheme);
  if (!link) return;
  plugins_->set_current_link(*link);
  // Carried as JSON data to the pages' listeners; nothing of it is run.
  emit("deep-link://new-url", utils::json::Value::array({*link}));
}

void GtkFront::handed_over(shell::Handover handover) {
  VANTREL_LOG_INFO(log(), "A second start handed over {} argument(s)", handover.args.size());
  deliver_deep_link(handover.args);
  show_main_window();
}

// ---- Set-up and the run ----------------------------------------------------

bool GtkFront::setup() {
  run_.begin_setup();
  Window* main = window(kMainLabel);
  // Frameless: the interface draws its own title bar and controls.
  if (main != nullptr) gtk_window_set_decorated(main->window, FALSE);
  const auto executable = platform::system_folders().executable_path();
  auto folders = platform::url_scheme_folders();
  utils::Result<void> registered =
      folders ? (executable ? platform::register_url_scheme(*folders, kScheme, "Vantrel", *executable)
                            : utils::Result<void>(utils::fail(utils::ProxyError::other("unknown executable path"))))
              : utils::Result<void>(utils::fail(std::move(folders.error())));
  if (!registered) {
    VANTREL_LOG_ERROR(log(), "Failed to register the {} URL scheme: {}", kScheme, registered.error());
    return false;
  }
  VANTREL_LOG_INFO(log(), "Setup: main window checked");
  VANTREL_LOG_INFO(log(), "Setup: initializing tray menu");
  tray_ = Tray::create(*this_tray_host());
  VANTREL_LOG_INFO(log(), "Setup: tray menu initialized");
  return true;
}

int GtkFront::run() {
  context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const shell::WindowConfig* config = shell::app_manifest().window(kMainLabel);
  Window& main = create_window(kMainLabel, config != nullptr ? config->title : "Vantrel",
                               config != nullptr ? static_cast<int>(config->width) : 1200,
                               config != nullptr ? static_cast<int>(config->height) : 800);
  if (config != nullptr && config->min_width && config->min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(*config->min_width);
    geometry.min_height = static_cast<int>(*config->min_height);
    gtk_window_set_geometry_hints(main.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  // The web process starts while the core is assembled.
  webkit_web_view_load_uri(main.view, "about:blank");

  plugins_ = std::make_unique<ShellPlugins>(*this);
  if (!setup()) return 1;
  const bool set_up = run_.setup_core(
      [this](const std::optional<ProxyState>& state) { return make_app_handle(*this, run_, state); }, true,
      plugins_->handler());
  (void)set_up;
  if (const shell::InterfaceServer* server = run_.interface_server()) {
    page_url_ = server->url();
    load_interface(main);
  }
  if (instance_) {
    std::weak_ptr<GtkFront> weak = weak_from_this();
    instance_->serve(run_.runtime(), [weak](shell::Handover handover) {
      on_main_thread([weak, handover = std::move(handover)]() mutable {
        if (auto self = weak.lock()) self->handed_over(std::move(handover));
      });
    });
  }
  const auto first_link = shell::find_scheme_link(args_, kScheme);
  if (first_link) plugins_->set_current_link(*first_link);
  run_.on_signal([weak = weak_from_this()] {
    on_main_thread([weak] {
      if (auto self = weak.lock()) self->quit();
    });
  });
  // The ready event: the window shows once the set-up has run.
  show_main_window();
  gtk_main();
  for (auto& [label, w] : windows_) gtk_widget_hide(GTK_WIDGET(w.window));
  tray_.reset();
  instance_.reset();
  run_.finish();
  return 0;
}

}  // namespace

bool open_display(std::string& why) {
  const bool x11 = platform::env_text("DISPLAY").value_or("").size() > 0;
  const bool wayland = platform::env_text("WAYLAND_DISPLAY").value_or("").size() > 0;
  if (!x11 && !wayland) {
    why = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
    return false;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    why = "the display " + platform::env_text(wayland ? "WAYLAND_DISPLAY" : "DISPLAY").value_or("") +
          " cannot be opened";
    return false;
  }
  return true;
}

int run_native(const platform::AppConfig& config, std::vector<std::string> args,
               std::unique_ptr<shell::PrimaryInstance> instance) {
  auto front = std::make_shared<GtkFront>(config, std::move(args), std::move(instance));
  return front->run();
}

}  // namespace vantrel::app::native
