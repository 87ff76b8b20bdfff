#include "native/gtk_shell.hpp"

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include <libayatana-appindicator/app-indicator.h>

#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/png_writer.hpp"
#include "platform/private_file.hpp"
#include "shell/permissions.hpp"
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

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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
  Window& w = windows_[std::string(config.label)];
  w.label = std::string(config.label);
  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w.window, std::string(config.title).c_str());
  gtk_window_set_default_size(w.window, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(w.window, config.resizable);
  gtk_window_set_decorated(w.window, config.decorations);
  if (config.min_width && config.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(*config.min_width);
    geometry.min_height = static_cast<int>(*config.min_height);
    gtk_window_set_geometry_hints(w.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_icon(w.window, icon);
  g_object_unref(icon);
  // Every web view shares the one context: one web process pool, one
  // cookie jar and one storage for all the program's pages.
  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (config.background_color) {
    const shell::Rgba& c = *config.background_color;
    const GdkRGBA background{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(w.view, &background);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_object_set_data_full(G_OBJECT(w.window), kLabelKey, g_strdup(w.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(w.view), kLabelKey, g_strdup(w.label.c_str()), g_free);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), this);
  // The interface draws its own menus.
  g_signal_connect(w.view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                  -> gboolean { return TRUE; }),
                   nullptr);
  gtk_widget_show(GTK_WIDGET(w.view));
}

void GtkShell::warm_up(std::string_view label) {
  if (Window* w = find(label)) webkit_web_view_load_uri(w->view, "about:blank");
}

void GtkShell::load_interface(std::string_view label) {
  Window* w = find(label);
  shell::InterfaceServer* server = server_.load();
  if (w == nullptr || server == nullptr) return;
  // The token travels in the fragment, which the page reads and no request
  // carries; the label tells the page which window it is in.
  const std::string url =
      page_url_ + "index.html#token=" + percent_encoded(server->token()) + "&label=" + percent_encoded(w->label);
  webkit_web_view_load_uri(w->view, url.c_str());
}

gboolean GtkShell::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* label = label_of(widget);
  if (label == nullptr || self->quitting_) return FALSE;
  shell::WindowEvent event{shell::WindowEvent::Kind::close_requested};
  if (self->hooks_.window_event) self->hooks_.window_event(label, event);
  if (event.prevent_close) return TRUE;
  // The window goes; the logic hears that it did.
  const std::string gone = label;
  self->windows_.erase(gone);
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
  // Two animation frames after the load, the page has been painted.
  webkit_web_view_evaluate_javascript(
      view, "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))", -1, nullptr,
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
