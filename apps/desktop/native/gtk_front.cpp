#include "native/native_front.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "core_run.hpp"
#include "native/gtk_shell.hpp"
#include "native/shell_plugins.hpp"
#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/url_scheme.hpp"
#include "shell/key_value_store.hpp"
#include "shell/manifest.hpp"
#include "shell/window_state.hpp"
#include "shell/run_events.hpp"
#include "shell/tray_menu.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"

namespace vantrel::app::native {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib");
  return logger;
}

constexpr std::string_view kScheme = "vantrel";
// Names a file to get a picture of the main window once its page has
// painted: what the end-to-end test of the window looks at.
constexpr const char* kSnapshotVariable = "VANTREL_WINDOW_SNAPSHOT";

// Milliseconds since this process started, from the kernel's record of its
// start (clock ticks since boot) against the boot clock.
long long ms_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: count from the last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skipped;
  // The start time is the 20th field after the command name.
  for (int i = 0; i < 19 && (fields >> skipped); ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long long started = static_cast<long long>(ticks) * 1000 / (hz > 0 ? hz : 100);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - started;
}

// Writes what the display shows of `window` as a PNG, through a temporary
// name so a reader never sees half a file.
// True when the picture holds more than one colour: the page has drawn.
bool has_marks(GdkPixbuf* picture) {
  const int width = gdk_pixbuf_get_width(picture);
  const int height = gdk_pixbuf_get_height(picture);
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  if (width <= 0 || height <= 0 || channels < 3) return false;
  for (int row = 0; row < height; ++row) {
    const guchar* line = pixels + static_cast<std::ptrdiff_t>(row) * stride;
    for (int column = 0; column < width; ++column) {
      const guchar* pixel = line + static_cast<std::ptrdiff_t>(column) * channels;
      if (pixel[0] != pixels[0] || pixel[1] != pixels[1] || pixel[2] != pixels[2]) return true;
    }
  }
  return false;
}

// Writes the window's picture to `target` once it shows drawn marks, or
// anyway when `last`. Returns whether it was written.
bool save_snapshot(GtkWindow* window, const std::string& target, bool last) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // Read off the screen, as a screenshot would: the web view may draw into a
  // window of its own (accelerated compositing) that the toplevel's own
  // pixels do not hold.
  GdkPixbuf* picture = nullptr;
  if (gdk != nullptr) {
    gint x = 0;
    gint y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    picture = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gdk_window_get_width(gdk),
                                         gdk_window_get_height(gdk));
  }
  if (picture != nullptr && !last && !has_marks(picture)) {
    g_object_unref(picture);
    return false;
  }
  GError* error = nullptr;
  const std::string part = target + ".part";
  if (picture == nullptr || !gdk_pixbuf_save(picture, part.c_str(), "png", &error, nullptr)) {
    VANTREL_LOG_WARN(log(), "Window snapshot failed: {}", error != nullptr ? error->message : "no picture");
  } else if (std::rename(part.c_str(), target.c_str()) == 0) {
    VANTREL_LOG_INFO(log(), "Window snapshot written to {}", target);
  }
  g_clear_error(&error);
  if (picture != nullptr) g_object_unref(picture);
  return true;
}

class NativeFront {
 public:
  NativeFront(const platform::AppConfig& config, std::vector<std::string> args,
              std::unique_ptr<shell::PrimaryInstance> instance)
      : args_(std::move(args)),
        instance_(std::move(instance)),
        run_(config),
        shell_(std::make_shared<GtkShell>()),
        plugins_(*shell_),
        app_(std::make_shared<const shell::AppContext>(
            shell::AppContext{.shell = shell_, .managed = run_.managed(), .runtime = &run_.runtime()})) {}

  int run();

 private:
  bool setup();
  void deliver_deep_link(const std::vector<std::string>& args);
  void first_paint();
  void emit(std::string_view event, const utils::json::Value& payload) {
    std::string text;
    utils::json::Writer(text).value(payload);
    (void)shell_->emit(event, std::move(text));
  }

  std::vector<std::string> args_;
  std::unique_ptr<shell::PrimaryInstance> instance_;
  CoreRun run_;
  std::shared_ptr<GtkShell> shell_;
  ShellPlugins plugins_;
  shell::AppRef app_;
};

void NativeFront::deliver_deep_link(const std::vector<std::string>& args) {
  const auto link = shell::find_scheme_link(args, kScheme);
  if (!link) return;
  plugins_.set_current_link(*link);
  // Carried to the pages' listeners as JSON data; nothing of it is run.
  emit("deep-link://new-url", utils::json::Value::array({*link}));
}

void NativeFront::first_paint() {
  VANTREL_LOG_INFO(log(), "Window: first paint {}ms after start", ms_since_process_start());
  const auto target = platform::env_text(kSnapshotVariable);
  if (!target || target->empty()) return;
  // After the frame being drawn now has reached the display; a loaded
  // machine can take a while to present it, so look again until it shows.
  struct Pending {
    NativeFront* front;
    std::string target;
    int tries_left;
  };
  auto* held = new Pending{this, *target, 25};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 200,
      [](gpointer data) -> gboolean {
        auto* what = static_cast<Pending*>(data);
        GtkWindow* main = what->front->shell_->gtk_window(shell::kMainWindow);
        if (main == nullptr) return G_SOURCE_REMOVE;
        return save_snapshot(main, what->target, --what->tries_left <= 0) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      held, [](gpointer data) { delete static_cast<Pending*>(data); });
}

bool NativeFront::setup() {
  run_.begin_setup();
  // Frameless: the interface draws its own title bar and window controls.
  (void)shell_->set_window_decorations(shell::kMainWindow, false);
  const auto executable = platform::system_folders().executable_path();
  auto folders = platform::url_scheme_folders();
  utils::Result<void> registered = utils::fail(utils::ProxyError::other("the executable's path is unknown"));
  if (!folders) {
    registered = utils::fail(std::move(folders.error()));
  } else if (executable) {
    registered = platform::register_url_scheme(*folders, kScheme, shell::app_manifest().product_name, *executable);
  }
  if (!registered) {
    VANTREL_LOG_ERROR(log(), "Failed to register the {} URL scheme: {}", kScheme, registered.error());
    return false;
  }
  VANTREL_LOG_INFO(log(), "Setup: main window checked");
  VANTREL_LOG_INFO(log(), "Setup: initializing tray menu");
  if (auto created = shell::build_tray(app_); !created) {
    // A desktop without a tray host still gets the window; closing it then
    // hides the program until it is started again.
    VANTREL_LOG_WARN(log(), "No tray icon ({}): running without a tray", created.error());
  } else {
    VANTREL_LOG_INFO(log(), "Setup: tray menu initialized");
  }
  return true;
}

int NativeFront::run() {
  shell_->set_hooks({
      .window_event = [this](std::string_view label,
                             shell::WindowEvent& event) { shell::on_window_event(*shell_, label, event); },
      .run_event = [this](shell::RunEvent& event) { shell::on_run_event(app_, event); },
      .first_paint = [this] { first_paint(); },
  });
  // Each window comes back where it was when it last closed.
  if (const auto folder = shell::app_data_folder()) shell_->set_window_state_file(*folder / shell::kWindowStateFile);
  if (const shell::WindowConfig* main = shell::app_manifest().window(shell::kMainWindow)) {
    shell_->create_window(*main);
  }
  // The web process starts while the core is assembled.
  shell_->warm_up(shell::kMainWindow);
  if (!setup()) return 1;
  // Without a core the window still shows the interface, which then finds no
  // proxy state.
  (void)run_.setup_core(
      [this](const std::optional<ProxyState>&) { return std::make_shared<shell::ShellAppHandle>(app_); }, true,
      plugins_.handler(), app_);
  shell_->set_interface(run_.interface_server());
  if (const auto link = shell::find_scheme_link(args_, kScheme)) plugins_.set_current_link(*link);
  shell_->load_interface(shell::kMainWindow);
  if (instance_) {
    instance_->serve(run_.runtime(), [this](shell::Handover handover) {
      on_main_thread([this, handover = std::move(handover)] {
        VANTREL_LOG_INFO(log(), "A second start handed over {} argument(s)", handover.args.size());
        deliver_deep_link(handover.args);
        shell::show_main_window(*shell_);
      });
    });
  }
  // A signal ends the program as a confirmed exit does.
  run_.on_signal([] { on_main_thread([] { gtk_main_quit(); }); });
  shell_->run_loop();
  shell_->save_window_states(shell::window_state_flags::kAll);
  instance_.reset();
  run_.finish();
  return 0;
}

}  // namespace

bool open_display(std::string& why) {
  const std::string x11 = platform::env_text("DISPLAY").value_or("");
  const std::string wayland = platform::env_text("WAYLAND_DISPLAY").value_or("");
  if (x11.empty() && wayland.empty()) {
    why = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
    return false;
  }
  // WebKit's DMA-BUF renderer needs a GPU's render node; without one (a
  // virtual display, a machine without a GPU driver) its pages stay blank,
  // so the web views draw the way that needs none.
  std::error_code ec;
  bool render_node = false;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    render_node = render_node || it->path().filename().string().starts_with("renderD");
  }
  if (!render_node) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    why = "the display " + (wayland.empty() ? x11 : wayland) + " cannot be opened";
    return false;
  }
  return true;
}

int run_native(const platform::AppConfig& config, std::vector<std::string> args,
               std::unique_ptr<shell::PrimaryInstance> instance) {
  NativeFront front(config, std::move(args), std::move(instance));
  return front.run();
}

}  // namespace vantrel::app::native

extern "C" const vantrel::app::native::FrontEntry* vantrel_native_front() {
  static constexpr vantrel::app::native::FrontEntry entry{&vantrel::app::native::open_display,
                                                          &vantrel::app::native::run_native};
  return &entry;
}
