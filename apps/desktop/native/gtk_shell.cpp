#include "native/gtk_shell.hpp"

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/png_writer.hpp"
#include "platform/private_file.hpp"
#include "shell/permissions.hpp"
#include "shell/window_commands.hpp"
#include "utils/log.hpp"

namespace vantrel::app::native {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib");
  return logger;
}

// How long a question to the main thread waits for it: the main thread is
// held only by the set-up and the clean-up, during which the answer is
// "unknown".
constexpr auto kAskLimit = std::chrono::seconds(2);

constexpr const char* kLabelKey = "vantrel-label";

// Resolves once the interface has drawn itself: its root element holds what
// the page rendered (which a script module does after the load), then two
// animation frames, so the frame with it has been painted. A page that renders
// nothing there counts after five seconds.
constexpr const char* kPaintedScript = R"js(new Promise(r => {
  const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => r(true)));
  const root = document.getElementById("root");
  if (!root || root.childElementCount > 0) return painted();
  const watch = new MutationObserver(() => {
    if (root.childElementCount === 0) return;
    watch.disconnect();
    painted();
  });
  watch.observe(root, {childList: true});
  setTimeout(() => { watch.disconnect(); painted(); }, 5000);
}))js";

const char* label_of(gpointer object) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(object), kLabelKey));
}

GdkPixbuf* icon_pixbuf() {
  const std::vector<std::uint8_t>& rgba = shell::default_window_icon();
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The tray's icon as a file, since the tray host reads icons by name from a
// folder: the default window icon, under the cache folder.
std::optional<std::string> tray_icon_folder() {
  auto cache = platform::system_folders().local_cache_dir();
  if (!cache) return std::nullopt;
  const std::filesystem::path folder = *cache / "vantrel" / "icons";
  auto png = platform::encode_png_rgba(16, 16, shell::default_window_icon());
  if (!png) return std::nullopt;
  if (!platform::write_private_file(folder / "vantrel-tray.png", *png)) return std::nullopt;
  return folder.string();
}

// Whether the window system tells and takes window positions (X11 does,
// Wayland keeps them to itself).
bool has_positions() { return GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

// Whether a window placed at the saved spot would show on a monitor there
// now: its top left corner, a little inside, lies on one.
bool on_a_monitor(const shell::SavedWindow& place) {
  GdkDisplay* display = gdk_display_get_default();
  const int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < count; ++i) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    const int x = place.x + 32;
    const int y = place.y + 8;
    if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) return true;
  }
  return false;
}

// The page handles its own keys and clicks: what WebKitGTK and GTK would do
// with them on their own is switched off. The context menu (the interface
// draws its own), the inspector, caret browsing (F7), zoom, the mouse's and
// the touchpad's back and forward, and GTK's own debugger keys.
void suppress_default_shortcuts(GtkWindow* window, WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_caret_browsing(settings, FALSE);
  g_signal_connect(settings, "notify::enable-caret-browsing", G_CALLBACK(+[](WebKitSettings* s, GParamSpec*, gpointer) {
                     if (webkit_settings_get_enable_caret_browsing(s)) webkit_settings_set_enable_caret_browsing(s, FALSE);
                   }),
                   nullptr);
  g_signal_connect(view, "notify::zoom-level", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                     if (webkit_web_view_get_zoom_level(v) != 1.0) webkit_web_view_set_zoom_level(v, 1.0);
                   }),
                   nullptr);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                  -> gboolean { return TRUE; }),
                   nullptr);
  // "event" comes before every handler of the web view's own (its button,
  // touchpad and gesture handling): the back and forward buttons and the
  // touchpad's pinch and swipe never reach them (they would zoom or go back
  // in its history).
  g_signal_connect(view, "event", G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer) -> gboolean {
                     switch (event->type) {
                       case GDK_BUTTON_PRESS:
                       case GDK_2BUTTON_PRESS:
                       case GDK_3BUTTON_PRESS:
                       case GDK_BUTTON_RELEASE:
                         return event->button.button == 8 || event->button.button == 9;
                       case GDK_TOUCHPAD_PINCH:
                       case GDK_TOUCHPAD_SWIPE:
                         return TRUE;
                       default:
                         return FALSE;
                     }
                   }),
                   nullptr);
  // GTK's interactive debugger (Ctrl+Shift+D, Ctrl+Shift+I).
  g_signal_connect(window, "enable-debugging", G_CALLBACK(+[](GtkWindow* w, gboolean, gpointer) -> gboolean {
                     g_signal_stop_emission_by_name(w, "enable-debugging");
                     return TRUE;
                   }),
                   nullptr);
}

}  // namespace

void on_main_thread(std::function<void()> work) {
  auto* held = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool tray_host_present() {
  // No session bus named: asking for one would start a bus of its own.
  const bool named = platform::env_text("DBUS_SESSION_BUS_ADDRESS").has_value();
  const auto runtime_dir = platform::env_text("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (!named && !(runtime_dir && std::filesystem::exists(std::filesystem::path(*runtime_dir) / "bus", ec))) {
    return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, &error);
  bool owned = false;
  if (reply != nullptr) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    owned = has != FALSE;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return owned;
}

GtkShell::GtkShell() : ui_thread_(std::this_thread::get_id()) {
  context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

GtkShell::~GtkShell() {
  // A task that held the shell last may end off the main thread, after the
  // event loop: GTK is not touched from there, the process is ending.
  if (!on_ui_thread()) return;
  for (auto& [label, w] : windows_) gtk_widget_destroy(GTK_WIDGET(w.window));
  windows_.clear();
  if (tray_ != nullptr) g_object_unref(tray_);
  g_object_unref(context_);
}

template <class T>
T GtkShell::ask_ui(std::function<T()> work, T otherwise) {
  if (on_ui_thread()) return work();
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  on_main_thread([promise, work = std::move(work)] { promise->set_value(work()); });
  if (answer.wait_for(kAskLimit) != std::future_status::ready) return otherwise;
  return answer.get();
}

void GtkShell::set_interface(shell::InterfaceServer* server) {
  server_.store(server);
  page_url_ = server != nullptr ? server->url() : std::string();
}

GtkShell::Window* GtkShell::find(std::string_view label) {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

GtkWindow* GtkShell::gtk_window(std::string_view label) {
  Window* w = find(label);
  return w != nullptr ? w->window : nullptr;
}

void GtkShell::create_window(const shell::WindowConfig& config) {
  Spec spec;
  spec.label = std::string(config.label);
  spec.title = std::string(config.title);
  spec.width = config.width;
  spec.height = config.height;
  spec.min_width = config.min_width;
  spec.min_height = config.min_height;
  spec.resizable = config.resizable;
  spec.decorations = config.decorations;
  spec.maximizable = config.maximizable;
  spec.skip_taskbar = config.skip_taskbar;
  spec.center = config.center;
  spec.background = config.background_color;
  Window& w = build_window(spec);
  restore_window_state(w.label, shell::window_state_flags::kAll);
}

shell::ShellResult GtkShell::create_window(const shell::WindowOptions& options) {
  if (!on_ui_thread()) {
    return ask_ui<shell::ShellResult>([this, options] { return create_window(options); },
                                      std::unexpected(std::string("the window system did not answer")));
  }
  if (find(options.label) != nullptr) return std::unexpected("a window labelled " + options.label + " exists");
  if (server_.load() == nullptr) return std::unexpected(std::string("the interface server is not running"));
  Spec spec;
  spec.label = options.label;
  spec.route = options.route;
  spec.title = options.title;
  spec.width = options.width;
  spec.height = options.height;
  spec.min_width = options.min_width;
  spec.min_height = options.min_height;
  spec.max_width = options.max_width;
  spec.max_height = options.max_height;
  spec.resizable = options.resizable;
  // The interface draws its own title bar and controls on this platform.
  spec.decorations = options.decorations;
  spec.maximizable = options.maximizable;
  spec.skip_taskbar = options.skip_taskbar;
  spec.center = options.center;
  Window& w = build_window(spec);
  restore_window_state(w.label, shell::window_state_flags::kAll);
  if (options.fullscreen) gtk_window_fullscreen(w.window);
  load_interface(w.label);
  if (options.visible) gtk_widget_show(GTK_WIDGET(w.window));
  return {};
}

GtkShell::Window& GtkShell::build_window(const Spec& spec) {
  Window& w = windows_[spec.label];
  w.label = spec.label;
  w.route = spec.route;
  w.maximizable = spec.maximizable;
  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w.window, spec.title.c_str());
  gtk_window_set_default_size(w.window, static_cast<int>(spec.width), static_cast<int>(spec.height));
  gtk_window_set_resizable(w.window, spec.resizable);
  gtk_window_set_decorated(w.window, spec.decorations);
  GdkGeometry geometry{};
  int hints = 0;
  if (spec.min_width || spec.min_height) {
    geometry.min_width = spec.min_width ? static_cast<int>(*spec.min_width) : 1;
    geometry.min_height = spec.min_height ? static_cast<int>(*spec.min_height) : 1;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_width || spec.max_height) {
    geometry.max_width = spec.max_width ? static_cast<int>(*spec.max_width) : G_MAXSHORT;
    geometry.max_height = spec.max_height ? static_cast<int>(*spec.max_height) : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(w.window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (spec.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(w.window, TRUE);
    gtk_window_set_skip_pager_hint(w.window, TRUE);
  }
  if (spec.center) gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_icon(w.window, icon);
  g_object_unref(icon);
  // Every web view shares the one context: one web process pool, one
  // cookie jar and one storage for all the program's pages.
  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  suppress_default_shortcuts(w.window, w.view);
  if (spec.background) {
    const shell::Rgba& c = *spec.background;
    const GdkRGBA background{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(w.view, &background);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_object_set_data_full(G_OBJECT(w.window), kLabelKey, g_strdup(w.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(w.view), kLabelKey, g_strdup(w.label.c_str()), g_free);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), this);
  gtk_widget_show(GTK_WIDGET(w.view));
  return w;
}

void GtkShell::warm_up(std::string_view label) {
  if (Window* w = find(label)) webkit_web_view_load_uri(w->view, "about:blank");
}

void GtkShell::load_interface(std::string_view label) {
  Window* w = find(label);
  shell::InterfaceServer* server = server_.load();
  if (w == nullptr || server == nullptr) return;
  // The token travels in the fragment, which the page reads and no request
  // carries; the label tells the page which window it is in, "native" that
  // a window front answers its window calls.
  const std::string url = shell::window_page_url(page_url_, server->token(), w->label, w->route);
  webkit_web_view_load_uri(w->view, url.c_str());
}

// ---- Where the windows were ----------------------------------------------------

shell::SavedWindow GtkShell::current_place(const Window& w) const {
  shell::SavedWindow now = w.normal;
  if (now.width == 0) {
    gtk_window_get_size(w.window, &now.width, &now.height);
    if (has_positions()) {
      gtk_window_get_position(w.window, &now.x, &now.y);
      now.has_position = true;
    }
  }
  now.maximized = w.maximized;
  return now;
}

void GtkShell::save_window_state(const Window& w) {
  if (window_state_file_.empty()) return;
  shell::SavedWindows saved = shell::read_window_states(window_state_file_);
  saved[w.label] = shell::merged_window_state(saved[w.label], current_place(w), shell::window_state_flags::kAll);
  if (auto written = shell::write_window_states(window_state_file_, saved); !written) {
    VANTREL_LOG_WARN(log(), "Failed to save the window state: {}", written.error());
  }
}

void GtkShell::save_window_states(std::uint32_t flags) {
  if (window_state_file_.empty()) return;
  shell::SavedWindows saved = shell::read_window_states(window_state_file_);
  for (const auto& [label, w] : windows_) {
    saved[label] = shell::merged_window_state(saved[label], current_place(w), flags);
  }
  if (auto written = shell::write_window_states(window_state_file_, saved); !written) {
    VANTREL_LOG_WARN(log(), "Failed to save the window state: {}", written.error());
  }
}

void GtkShell::restore_window_state(std::string_view label, std::uint32_t flags) {
  Window* w = find(label);
  if (w == nullptr || window_state_file_.empty()) return;
  const shell::SavedWindows saved = shell::read_window_states(window_state_file_);
  const auto found = saved.find(label);
  if (found == saved.end()) return;
  const shell::SavedWindow& place = found->second;
  // The window's size hints keep a restored size within its bounds.
  if ((flags & shell::window_state_flags::kSize) != 0) {
    gtk_window_set_default_size(w->window, place.width, place.height);
    gtk_window_resize(w->window, place.width, place.height);
  }
  // Only onto a screen that is still there: a monitor unplugged since then
  // must not leave the window out of sight.
  if ((flags & shell::window_state_flags::kPosition) != 0 && place.has_position && has_positions() &&
      on_a_monitor(place)) {
    gtk_window_set_position(w->window, GTK_WIN_POS_NONE);
    gtk_window_move(w->window, place.x, place.y);
  }
  if ((flags & shell::window_state_flags::kMaximized) != 0 && place.maximized && w->maximizable) {
    gtk_window_maximize(w->window);
  }
  w->normal = place;
  w->normal.maximized = false;
}

gboolean GtkShell::on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* label = label_of(widget);
  Window* w = label != nullptr ? self->find(label) : nullptr;
  if (w == nullptr || w->maximized || w->fullscreen) return FALSE;
  gtk_window_get_size(w->window, &w->normal.width, &w->normal.height);
  if (has_positions()) {
    gtk_window_get_position(w->window, &w->normal.x, &w->normal.y);
    w->normal.has_position = true;
  }
  return FALSE;
}

gboolean GtkShell::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* label = label_of(widget);
  Window* w = label != nullptr ? self->find(label) : nullptr;
  if (w == nullptr) return FALSE;
  w->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // A window that may not be maximised does not stay so, whoever asked.
  if (w->maximized && !w->maximizable) gtk_window_unmaximize(w->window);
  return FALSE;
}

gboolean GtkShell::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* label = label_of(widget);
  if (label == nullptr || self->quitting_) return FALSE;
  shell::WindowEvent event{shell::WindowEvent::Kind::close_requested};
  if (self->hooks_.window_event) self->hooks_.window_event(label, event);
  if (event.prevent_close) return TRUE;
  // The window goes, its place kept for the next one of its label; the logic
  // hears that it did, and the page's listeners go with it.
  const std::string gone = label;
  if (Window* w = self->find(gone)) self->save_window_state(*w);
  self->windows_.erase(gone);
  if (shell::InterfaceServer* server = self->server_.load()) server->window_closed(gone);
  shell::WindowEvent destroyed{shell::WindowEvent::Kind::destroyed};
  if (self->hooks_.window_event) self->hooks_.window_event(gone, destroyed);
  return FALSE;
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* label = label_of(view);
  Window* w = label != nullptr ? self->find(label) : nullptr;
  const char* uri = webkit_web_view_get_uri(view);
  // The blank page that starts the web process early does not count.
  if (w == nullptr || w->loaded || uri == nullptr || self->page_url_.empty() ||
      !std::string_view(uri).starts_with(self->page_url_)) {
    return;
  }
  w->loaded = true;
  if (w->label != shell::kMainWindow) return;
  webkit_web_view_evaluate_javascript(
      view, kPaintedScript, -1, nullptr,
      nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer user) {
        auto* shell = static_cast<GtkShell*>(user);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        g_clear_error(&error);
        Window* main = shell->find(shell::kMainWindow);
        if (main == nullptr || main->painted) return;
        main->painted = true;
        if (shell->hooks_.first_paint) shell->hooks_.first_paint();
      },
      self);
}

// The interface never leaves its own page: a navigation elsewhere, or a link
// that asks for a new window, goes to the system's handler instead, when
// its scheme is one the program opens.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool own = uri == "about:blank" || (!self->page_url_.empty() && uri.starts_with(self->page_url_));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (!own && webkit_navigation_action_is_user_gesture(action)) (void)self->open_url(uri);
  return TRUE;
}

GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (webkit_navigation_action_is_user_gesture(action)) {
    (void)self->open_url(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  }
  return nullptr;
}

void GtkShell::run_loop() {
  running_ = true;
  shell::RunEvent ready{shell::RunEvent::Kind::ready};
  if (hooks_.run_event) hooks_.run_event(ready);
  gtk_main();
  running_ = false;
  shell::RunEvent exit{shell::RunEvent::Kind::exit};
  if (hooks_.run_event) hooks_.run_event(exit);
}

void GtkShell::exit_requested(int code) {
  if (quitting_) return;
  shell::RunEvent event{shell::RunEvent::Kind::exit_requested, code};
  if (hooks_.run_event) hooks_.run_event(event);
  if (event.prevent_exit) return;
  quitting_ = true;
  if (running_) gtk_main_quit();
}

// ---- shell::Shell ------------------------------------------------------------

shell::ShellResult GtkShell::with_window(std::string_view label, std::function<void(Window&)> work) {
  if (on_ui_thread()) {
    Window* w = find(label);
    if (w == nullptr) return std::unexpected("no window " + std::string(label));
    work(*w);
    return {};
  }
  on_main_thread([this, label = std::string(label), work = std::move(work)] {
    if (Window* w = find(label)) work(*w);
  });
  return {};
}

bool GtkShell::window_exists(std::string_view label) {
  return ask_ui<bool>([this, label = std::string(label)] { return find(label) != nullptr; }, false);
}

std::expected<bool, std::string> GtkShell::window_visible(std::string_view label) {
  using Answer = std::expected<bool, std::string>;
  return ask_ui<Answer>(
      [this, label = std::string(label)]() -> Answer {
        Window* w = find(label);
        if (w == nullptr) return std::unexpected("no window " + label);
        return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
      },
      std::unexpected(std::string("the window system did not answer")));
}

shell::ShellResult GtkShell::show_window(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

shell::ShellResult GtkShell::hide_window(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

shell::ShellResult GtkShell::unminimize_window(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_window_deiconify(w.window); });
}

shell::ShellResult GtkShell::focus_window(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_window_present(w.window); });
}

shell::ShellResult GtkShell::set_window_decorations(std::string_view label, bool decorated) {
  return with_window(label, [decorated](Window& w) { gtk_window_set_decorated(w.window, decorated); });
}

std::vector<std::string> GtkShell::window_labels() {
  return ask_ui<std::vector<std::string>>(
      [this] {
        std::vector<std::string> labels;
        for (const auto& [label, w] : windows_) labels.push_back(label);
        return labels;
      },
      {});
}

std::expected<shell::WindowStatus, std::string> GtkShell::window_status(std::string_view label) {
  using Answer = std::expected<shell::WindowStatus, std::string>;
  return ask_ui<Answer>(
      [this, label = std::string(label)]() -> Answer {
        Window* w = find(label);
        if (w == nullptr) return std::unexpected("no window " + label);
        shell::WindowStatus status;
        const char* title = gtk_window_get_title(w->window);
        status.title = title != nullptr ? title : "";
        status.visible = gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
        status.focused = gtk_window_is_active(w->window) != FALSE;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
        status.minimized = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        status.maximized = gtk_window_is_maximized(w->window) != FALSE;
        status.always_on_top = w->always_on_top;
        return status;
      },
      std::unexpected(std::string("the window system did not answer")));
}

namespace {

// Moves the window to the middle of the work area of the monitor it is on.
void center_window(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk)
                                       : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

// The button is down on the page's title bar now: the window follows the
// pointer until it is released.
void start_dragging(GtkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace

shell::ShellResult GtkShell::window_action(std::string_view label, shell::WindowAction action) {
  return with_window(label, [action](Window& w) {
    const bool maximized = gtk_window_is_maximized(w.window) != FALSE;
    switch (action) {
      case shell::WindowAction::minimize:
        gtk_window_iconify(w.window);
        break;
      case shell::WindowAction::maximize:
        if (w.maximizable) gtk_window_maximize(w.window);
        break;
      case shell::WindowAction::unmaximize:
        gtk_window_unmaximize(w.window);
        break;
      case shell::WindowAction::toggle_maximize:
        if (maximized) {
          gtk_window_unmaximize(w.window);
        } else if (w.maximizable) {
          gtk_window_maximize(w.window);
        }
        break;
      case shell::WindowAction::close:
        // As the user's close: the delete handler decides what goes.
        gtk_window_close(w.window);
        break;
      case shell::WindowAction::center:
        center_window(w.window);
        break;
      case shell::WindowAction::start_dragging:
        start_dragging(w.window);
        break;
    }
  });
}

shell::ShellResult GtkShell::set_window_title(std::string_view label, std::string title) {
  return with_window(label, [title = std::move(title)](Window& w) { gtk_window_set_title(w.window, title.c_str()); });
}

shell::ShellResult GtkShell::set_window_always_on_top(std::string_view label, bool on_top) {
  return with_window(label, [on_top](Window& w) {
    gtk_window_set_keep_above(w.window, on_top);
    w.always_on_top = on_top;
  });
}

shell::ShellResult GtkShell::set_window_size(std::string_view label, double width, double height) {
  return with_window(label, [width, height](Window& w) {
    gtk_window_resize(w.window, static_cast<int>(width), static_cast<int>(height));
  });
}

shell::ShellResult GtkShell::emit(std::string_view event, std::string payload_json) {
  shell::InterfaceServer* server = server_.load();
  if (server == nullptr) return std::unexpected(std::string("the interface server is not running"));
  server->emit(event, payload_json);
  return {};
}

GtkWidget* GtkShell::build_menu(const std::vector<shell::MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const shell::MenuEntry& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case shell::MenuEntry::Kind::separator:
        item = gtk_separator_menu_item_new();
        break;
      case shell::MenuEntry::Kind::submenu:
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry.entries));
        break;
      case shell::MenuEntry::Kind::item:
        if (entry.checkable) {
          item = gtk_check_menu_item_new_with_label(entry.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        } else {
          item = gtk_menu_item_new_with_label(entry.text.c_str());
        }
        g_object_set_data_full(G_OBJECT(item), "vantrel-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* clicked, gpointer data) {
                           auto* self = static_cast<GtkShell*>(data);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(clicked), "vantrel-id"));
                           if (id != nullptr && self->on_menu_click_) self->on_menu_click_(id);
                         }),
                         this);
        break;
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

shell::ShellResult GtkShell::create_tray(shell::TraySpec spec) {
  if (!on_ui_thread()) return std::unexpected(std::string("the tray is created on the main thread"));
  if (tray_ != nullptr) return std::unexpected(std::string("the tray exists"));
  if (!tray_host_present()) return std::unexpected(std::string("no tray host on the session bus"));
  const auto folder = tray_icon_folder();
  if (!folder) return std::unexpected(std::string("the tray icon could not be written"));
  tray_ = app_indicator_new_with_path("vantrel", "vantrel-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      folder->c_str());
  if (tray_ == nullptr) return std::unexpected(std::string("the tray icon could not be made"));
  tray_id_ = spec.id;
  on_menu_click_ = std::move(spec.on_menu_click);
  app_indicator_set_title(tray_, "Vantrel");
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(tray_, GTK_MENU(build_menu(spec.menu.entries)));
  tray_ready_.store(true, std::memory_order_release);
  return {};
}

bool GtkShell::tray_exists(std::string_view id) {
  return tray_ready_.load(std::memory_order_acquire) && tray_id_ == id;
}

shell::ShellResult GtkShell::set_tray_menu(std::string_view id, shell::Menu menu) {
  auto apply = [this, id = std::string(id), menu = std::move(menu)] {
    if (tray_ == nullptr || tray_id_ != id) return;
    app_indicator_set_menu(tray_, GTK_MENU(build_menu(menu.entries)));
  };
  if (on_ui_thread()) {
    if (tray_ == nullptr || tray_id_ != id) return std::unexpected("no tray " + std::string(id));
    apply();
    return {};
  }
  on_main_thread(std::move(apply));
  return {};
}

shell::ShellResult GtkShell::write_clipboard_text(std::string text) {
  auto write = [text = std::move(text)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // Kept by the desktop's clipboard manager after this program ends.
    gtk_clipboard_store(clipboard);
  };
  if (on_ui_thread()) {
    write();
  } else {
    on_main_thread(std::move(write));
  }
  return {};
}

void GtkShell::request_exit(int code) {
  if (on_ui_thread()) {
    exit_requested(code);
  } else {
    on_main_thread([this, code] { exit_requested(code); });
  }
}

shell::ShellResult GtkShell::open_url(std::string_view url) {
  if (auto allowed = shell::check_opener_url(shell::command_policy(), url); !allowed) {
    VANTREL_LOG_WARN(log(), "{}", allowed.error());
    return std::unexpected(std::move(allowed.error()));
  }
  GError* error = nullptr;
  const std::string link(url);
  if (!g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error)) {
    std::string why = error != nullptr ? error->message : "no handler";
    g_clear_error(&error);
    return std::unexpected(std::move(why));
  }
  return {};
}

}  // namespace vantrel::app::native
