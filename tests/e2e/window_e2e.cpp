// `vantrel` started on a display (a private Xvfb server): the window shows the
// interface server's page, a second start hands its link to the first one and
// ends, and the link reaches the interface as data.
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace window_e2e {

using namespace vantrel::e2e;

// A private X server on a display number it picks itself; gone with this.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0",
                                     "1400x1000x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      ::close(fds[0]);
      return;
    }
    // Xvfb writes the display's number once it accepts clients.
    std::string number;
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::array<std::uint8_t, 3>> pixels;
};

// The PNG's pixels as RGB; none when it cannot be read.
std::optional<Picture> read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Picture picture{image.width, image.height, {}};
  std::vector<std::uint8_t> bytes(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) return std::nullopt;
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) picture.pixels.push_back({bytes[i], bytes[i + 1], bytes[i + 2]});
  return picture;
}

class WindowTest : public HeadlessFixture {
 protected:
  void SetUp() override {
#if !VANTREL_NATIVE_FRONT
    GTEST_SKIP() << "built without the window front";
#endif
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    HeadlessFixture::SetUp();
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
  }

  fs::path runtime_dir() const { return root_ / "run"; }
  fs::path snapshot() const { return root_ / "window.png"; }

  // A start on the display; no session bus, so no tray host. `shows_window`:
  // the start opens the window and its web view (a start that hands its link
  // to a running copy does not).
  Program start_on_display(const std::string& name, const std::vector<std::string>& options = {},
                           bool shows_window = true) {
    std::vector<std::string> env = {"DISPLAY=" + x_.display(), "XDG_RUNTIME_DIR=" + runtime_dir().string(),
                                    "VANTREL_WINDOW_SNAPSHOT=" + snapshot().string(),
                                    // A desktop session has a bus; without one the libraries
                                    // would try to launch one. This one answers nobody.
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string()};
    // In a sanitizer build, a program with a web view runs without the leak
    // check: the web engine's threads carry dynamic TLS whose bounds this
    // LeakSanitizer reads wrong, and its scan crashes at exit ("Tracer caught
    // signal 11"). The address and undefined-behaviour checks stay on.
    // Without a web view the leak check runs, with the slow unwinder: the
    // system's GLib has no frame pointers, and only a full stack shows which
    // library's allocation a report is (for scripts/lsan.supp to name it).
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      env.push_back(std::string("ASAN_OPTIONS=") + asan +
                    (shows_window ? ":detect_leaks=0" : ":fast_unwind_on_malloc=0"));
    }
    return Program(root_, home_, config_dir_, name, env, options);
  }

  XServer x_;
};

TEST_F(WindowTest, TheWindowShowsTheInterfacePageAndASecondStartHandsItsLinkOver) {
  store_settings(false);
  // Where the main window was when the program last ended: it comes back there.
  const fs::path places_file = home_ / ".local" / "share" / "com.vantrel.app" / ".window-state.json";
  fs::create_directories(places_file.parent_path());
  ASSERT_TRUE(write_file(places_file, R"({"main":{"width":1310,"height":860,"x":20,"y":30,"maximized":false}})"));
  Program first = start_on_display("first");
  ASSERT_TRUE(first.logged("Window snapshot written to " + snapshot().string(), 30s)) << first.report();
  const std::string out = first.output();
  EXPECT_NE(out.find("Window: first paint "), std::string::npos);
  EXPECT_NE(out.find("running without a tray"), std::string::npos) << "no tray host here, and it says so";
  // Every signal and setting the shell hooks exists in this GTK: GLib warns
  // of one that does not.
  EXPECT_EQ(out.find("is invalid for instance"), std::string::npos) << out;
  EXPECT_EQ(out.find("has no property named"), std::string::npos) << out;
  EXPECT_EQ(out.find("running headless"), std::string::npos);

  // The picture is the window at its size, and not blank: the interface is
  // drawn on its background, whichever theme it shows, with marks (text,
  // icons, lines) that stand out from that background.
  const auto picture = read_png(snapshot());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1310u);
  EXPECT_EQ(picture->height, 860u);
  std::map<std::array<std::uint8_t, 3>, std::size_t> colours;
  for (const auto& p : picture->pixels) ++colours[p];
  const auto background = std::max_element(colours.begin(), colours.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; })->first;
  const auto light = [](const std::array<std::uint8_t, 3>& p) { return (p[0] * 3 + p[1] * 6 + p[2]) / 10; };
  std::size_t ink = 0;
  for (const auto& p : picture->pixels) ink += std::abs(light(p) - light(background)) > 80 ? 1 : 0;
  EXPECT_GT(ink, 100u) << "the page's marks are drawn, and stand out from its background";
  EXPECT_GT(colours.size(), 8u);

  // The desktop opens vantrel: links with this program.
  const std::string entry = read_file(home_ / ".local/share/applications/vantrel-handler.desktop");
  EXPECT_NE(entry.find("Exec=\"" + std::string(VANTREL_BINARY) + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(read_file(home_ / ".config/mimeapps.list").find("x-scheme-handler/vantrel=vantrel-handler.desktop"),
            std::string::npos);

  // A link with text that would be harmful as code or markup.
  const std::string link = "vantrel://open?q=\"'><img src=x onerror=alert(1)>&cmd=confirm_exit');//";
  Program second = start_on_display("second", {link}, false);
  EXPECT_EQ(second.wait_exit(15s), std::optional<int>(0)) << second.report();
  EXPECT_TRUE(second.logged("Vantrel is already running")) << second.report();
  EXPECT_EQ(second.output().find("Interface: "), std::string::npos) << "the second start served nothing";
  ASSERT_TRUE(first.logged("A second start handed over 1 argument(s)")) << first.report();

  const auto info = nlohmann::json::parse(read_file(data_dir() / "interface.json"));
  const IpcReply current =
      ipc_call(info.at("url").get<std::string>(), info.at("token").get<std::string>(), "plugin:deep-link|get_current");
  EXPECT_EQ(current.status, "200");
  EXPECT_EQ(nlohmann::json::parse(current.body), nlohmann::json::array({link})) << current.body;
  // Still running: nothing in the link was taken as a command.
  EXPECT_FALSE(first.wait_exit(200ms));

  // The interface opens a second window, asks about it and closes it.
  const std::string url = info.at("url").get<std::string>();
  const std::string token = info.at("token").get<std::string>();
  const auto windows = [&] { return ipc_call(url, token, "plugin:window|get_all_windows").body; };
  const IpcReply created = ipc_call(url, token, "plugin:webview|create_webview_window",
                                    R"({"options":{"label":"settings","url":"index.html#settings","title":"General",)"
                                    R"("width":750,"height":650,"decorations":false,"skipTaskbar":true}})");
  EXPECT_EQ(created.status, "200") << created.body;
  EXPECT_EQ(created.body, "null");
  EXPECT_EQ(windows(), R"(["main","settings"])");
  EXPECT_EQ(ipc_call(url, token, "plugin:window|title", R"({"label":"settings"})").body, R"("General")");
  EXPECT_EQ(ipc_call(url, token, "plugin:window|is_visible", R"({"label":"settings"})").body, "true");
  const IpcReply again = ipc_call(url, token, "plugin:webview|create_webview_window",
                                  R"({"options":{"label":"settings","url":"#settings"}})");
  EXPECT_EQ(again.status, "400");
  EXPECT_EQ(again.body, R"("A window labelled \"settings\" exists already")");
  const IpcReply elsewhere = ipc_call(url, token, "plugin:webview|create_webview_window",
                                      R"({"options":{"label":"breakpoints","url":"https://example.com/"}})");
  EXPECT_EQ(elsewhere.status, "400") << elsewhere.body;
  EXPECT_EQ(ipc_call(url, token, "plugin:window|close", R"({"label":"settings"})").body, "null");
  EXPECT_TRUE(eventually([&] { return windows() == R"(["main"])"; })) << windows();

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(10s), std::optional<int>(0)) << first.report();
  EXPECT_FALSE(fs::exists(data_dir() / "interface.json"));
  EXPECT_FALSE(fs::exists(data_dir() / "instance.sock"));
  // Both windows' places are kept for the next start.
  const auto places = nlohmann::json::parse(read_file(places_file));
  EXPECT_EQ(places.at("main").at("width").get<int>(), 1310) << places.dump();
  EXPECT_EQ(places.at("main").at("x").get<int>(), 20) << places.dump();
  EXPECT_EQ(places.at("settings").at("width").get<int>(), 750) << places.dump();
}

// A core that cannot be built (a folder where the database should be) leaves
// a window that shows the interface without a proxy: all three lines say so,
// and the program runs on until it is ended.
TEST_F(WindowTest, AFailedCoreLeavesTheWindowAndSaysAllThreeLines) {
  store_settings(true);
  fs::create_directories(data_dir() / "db" / "vantrel.db");
  Program program = start_on_display("broken");
  ASSERT_TRUE(program.logged("Please check the logs for more details", 30s)) << program.report();
  const std::string out = program.output();
  EXPECT_EQ(count(out, "ERROR vantrel_lib: ✗ Failed to initialize ProxyManager: Failed to initialize database pool: "),
            1)
      << out;
  EXPECT_EQ(count(out, "ERROR vantrel_lib: The application will start but proxy functionality will be unavailable"), 1)
      << out;
  EXPECT_EQ(count(out, "ERROR vantrel_lib: Please check the logs for more details"), 1) << out;
  ASSERT_TRUE(program.logged("Interface: ")) << program.report();
  EXPECT_FALSE(program.wait_exit(200ms)) << program.report();
  EXPECT_FALSE(accepts(port_));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0)) << program.report();
}

// No display named: the same program, headless, with a line that says why.
TEST_F(WindowTest, WithoutADisplayAStartRunsHeadless) {
  store_settings(false);
  Program program(root_, home_, config_dir_, "plain", {}, {});
  ASSERT_TRUE(program.logged("Interface: ")) << program.report();
  EXPECT_NE(program.output().find("No window: no display (DISPLAY and WAYLAND_DISPLAY are unset); running headless"),
            std::string::npos)
      << program.report();
  expect_clean_stop(program, port_, false);
}

// The window front is loaded only for a window: a headless start, even on a
// display, maps none of GTK, WebKitGTK or the front's module, which were most
// of its memory.
TEST_F(WindowTest, AHeadlessStartMapsNoWindowLibrary) {
  store_settings(false);
  Program program = start_on_display("headless", {"--headless"});
  ASSERT_TRUE(program.logged("Interface: ")) << program.report();
  const std::string maps = read_file("/proc/" + std::to_string(program.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "vantrel_native.so"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
  expect_clean_stop(program, port_, false);
}

}  // namespace window_e2e
