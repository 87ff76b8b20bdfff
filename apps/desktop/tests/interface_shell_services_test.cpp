// The shell's own plug-in calls through a real interface server on loopback,
// as a run without windows answers them: the key-value store shared by the
// windows' sockets, the application's identity, the updater that has no
// service, the window state and deep link that a headless run does not keep,
// and the restart.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "api/application.hpp"
#include "api/commands.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "shell/interface_server.hpp"
#include "shell/process_restart.hpp"
#include "utils/json/parse.hpp"
#include "utils/process_registry.hpp"
#include "http_reply.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace interface_shell_services_test {
namespace {

namespace api = vantrel::app::api;
namespace shell = vantrel::app::shell;
namespace json = vantrel::utils::json;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using vantrel::platform::testing_support::read_file;
using vantrel::platform::testing_support::TempDir;
using vantrel::platform::testing_support::write_file;

// The application as the restart sees it: what it was asked, in order.
class RecordingApp final : public api::AppHandle {
 public:
  boost::asio::awaitable<void> run_exit_cleanup() override {
    cleanups_.fetch_add(1);
    co_return;
  }
  void request_exit(int code) override {
    exits_.fetch_add(1);
    last_code_ = code;
  }
  boost::asio::awaitable<std::expected<void, std::string>> refresh_tray_menu() override {
    co_return std::expected<void, std::string>{};
  }
  int cleanups() const { return cleanups_.load(); }
  int exits() const { return exits_.load(); }
  int last_code() const { return last_code_.load(); }

 private:
  std::atomic<int> cleanups_{0};
  std::atomic<int> exits_{0};
  std::atomic<int> last_code_{-1};
};

class ShellServices : public ::testing::Test {
 protected:
  using Socket = websocket::stream<tcp::socket>;

  void SetUp() override {
    managed_->set_app(app_);
    start(dir_.path() / "base" / "vantrel.dat");
  }
  void start(const fs::path& settings_document) {
    server_.reset();
    shell::InterfaceServerOptions options;
    options.store_folder = folder();
    options.settings_document = settings_document;
    auto started = shell::InterfaceServer::start(runtime_, api::invoke_handler, managed_, std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  void TearDown() override { server_.reset(); }

  fs::path folder() const { return dir_.path() / "data" / "com.vantrel.app"; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  tcp::endpoint v4() const { return {asio::ip::address_v4::loopback(), server_->port()}; }

  std::unique_ptr<Socket> open(const std::string& window) {
    auto ws = std::make_unique<Socket>(io_);
    ws->next_layer().connect(v4());
    const std::string token = server_->token();
    ws->set_option(websocket::stream_base::decorator([token, window](websocket::request_type& r) {
      r.set(http::field::authorization, "Bearer " + token);
      r.set("X-Vantrel-Window", window);
    }));
    ws->handshake(host(), "/ipc");
    ws->text(true);
    return ws;
  }
  // One call over the socket: its answer, {"ok": ...} or {"err": ...}, without the id.
  static json::Value call(Socket& ws, const std::string& cmd, const std::string& args = "{}") {
    const std::string message = R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}";
    ws.write(asio::buffer(message));
    beast::flat_buffer buffer;
    ws.read(buffer);
    auto answer = json::parse(beast::buffers_to_string(buffer.data())).value();
    answer.erase("id");
    return answer;
  }
  std::pair<unsigned, std::string> post(const std::string& command, const std::string& body) {
    tcp::socket socket(io_);
    socket.connect(v4());
    http::request<http::string_body> req{http::verb::post, "/ipc/" + command, 11};
    req.set(http::field::host, host());
    req.set(http::field::authorization, "Bearer " + server_->token());
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    vantrel::test_http::read_reply(socket, buffer, res);
    return {res.result_int(), res.body()};
  }
  static json::Value ok(std::string_view value) {
    json::Value out = json::Value::object();
    out["ok"] = json::parse(value).value();
    return out;
  }
  static json::Value err(std::string_view text) {
    json::Value out = json::Value::object();
    out["err"] = std::string(text);
    return out;
  }

  vantrel::utils::ScopedProcessRegistry registry_;
  TempDir dir_;
  vantrel::utils::Runtime runtime_{vantrel::utils::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<api::ManagedState> managed_ = std::make_shared<api::ManagedState>();
  std::unique_ptr<shell::InterfaceServer> server_;
  asio::io_context io_;
};

TEST_F(ShellServices, TheWindowsShareOneStoreWhoseSaveIsTheFile) {
  auto main_window = open("main");
  auto settings = open("settings");
  const json::Value loaded = call(*main_window, "plugin:store|load", R"({"path":"vantrel.dat"})");
  ASSERT_TRUE(loaded.contains("ok") && loaded["ok"].is_number_unsigned()) << loaded.dump();
  const std::string rid = loaded["ok"].dump();
  EXPECT_EQ(call(*settings, "plugin:store|load", R"({"path":"vantrel.dat","options":{}})"), loaded);
  EXPECT_EQ(call(*settings, "plugin:store|get_store", R"({"path":"vantrel.dat"})"), loaded);

  EXPECT_EQ(call(*settings, "plugin:store|set", R"({"rid":)" + rid + R"(,"key":"appearance.theme","value":"dark"})"),
            ok("null"));
  EXPECT_EQ(call(*main_window, "plugin:store|get", R"({"rid":)" + rid + R"(,"key":"appearance.theme"})"),
            ok(R"(["dark",true])"));
  EXPECT_EQ(call(*main_window, "plugin:store|get", R"({"rid":)" + rid + R"(,"key":"appearance.radius"})"),
            ok("[null,false]"));
  EXPECT_EQ(call(*main_window, "plugin:store|entries", R"({"rid":)" + rid + "}"), ok(R"([["appearance.theme","dark"]])"));
  EXPECT_EQ(call(*settings, "plugin:store|save", R"({"rid":)" + rid + "}"), ok("null"));
  EXPECT_EQ(read_file(folder() / "vantrel.dat"), "{\n  \"appearance.theme\": \"dark\"\n}\n");
  // A tool's POST reaches the same store.
  EXPECT_EQ(post("plugin:store|length", R"({"rid":)" + rid + "}"), (std::pair<unsigned, std::string>{200, "1"}));
  EXPECT_EQ(post("plugin:store|reload", R"({"rid":)" + rid + "}"), (std::pair<unsigned, std::string>{200, "null"}));

  EXPECT_EQ(call(*main_window, "plugin:store|load", R"({"path":"../vantrel.dat"})"),
            err("Invalid store path \"../vantrel.dat\": a store is a plain file name in the program's data folder "
                "(no folder, no \"/\" or \"\\\", not \".\" or \"..\")"));
  EXPECT_EQ(call(*main_window, "plugin:store|keys", R"({"rid":4096})"), err("Unknown store resource id 4096"));
  // A store lives as long as the process: closing its resource changes nothing.
  EXPECT_EQ(call(*settings, "plugin:resources|close", R"({"rid":)" + rid + "}"), ok("null"));
  EXPECT_EQ(call(*main_window, "plugin:store|length", R"({"rid":)" + rid + "}"), ok("1"));
}

TEST_F(ShellServices, AStoreOverTheBackendsSettingsDocumentIsRefused) {
  // directories.base_dir pointed at the program's own data folder.
  write_file(folder() / "vantrel.dat", R"({"proxyConfig":{}})");
  start(folder() / "vantrel.dat");
  auto ws = open("settings");
  const json::Value refused = call(*ws, "plugin:store|load", R"({"path":"vantrel.dat"})");
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_EQ(refused["err"],
            "Refusing to use the store \"vantrel.dat\": its file " + (folder() / "vantrel.dat").string() +
                " is the backend's settings document " + (folder() / "vantrel.dat").string() +
                "; point directories.base_dir in config.yaml at another folder");
  EXPECT_EQ(read_file(folder() / "vantrel.dat"), R"({"proxyConfig":{}})");
}

TEST_F(ShellServices, TheAppsIdentityTheUpdaterAndWhatARunWithoutWindowsKeeps) {
  auto ws = open("settings");
  const std::string no_update = "No update service is configured for this build";
  const struct {
    const char* cmd;
    const char* args;
    json::Value answer;
  } cases[] = {
      {"plugin:app|version", "{}", ok(R"("0.5.2")")},
      {"plugin:app|name", "{}", ok(R"("Vantrel")")},
      {"plugin:app|identifier", "{}", ok(R"("com.vantrel.app")")},
      {"plugin:updater|check", "{}", err(no_update)},
      {"plugin:updater|download", R"({"rid":1})", err(no_update)},
      {"plugin:updater|install", R"({"rid":1})", err(no_update)},
      {"plugin:updater|download_and_install", R"({"rid":1,"onEvent":"__CHANNEL__:3"})", err(no_update)},
      {"plugin:deep-link|get_current", "{}", ok("null")},
      {"plugin:window-state|filename", "{}", ok(R"(".window-state.json")")},
      {"plugin:window-state|save_window_state", R"({"flags":63})", ok("null")},
      {"plugin:window-state|restore_state", R"({"label":"main","flags":63})", ok("null")},
      // Granted, but answered by nothing in a run without windows.
      {"plugin:window|set_title", R"({"value":"x"})", err("Command plugin:window|set_title not found")},
      // Never granted.
      {"plugin:process|exit", R"({"code":0})", err("Command plugin:process|exit not allowed by ACL")},
      {"plugin:os|arch", "{}", err("Command plugin:os|arch not allowed by ACL")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(*ws, c.cmd, c.args), c.answer) << c.cmd;
  EXPECT_EQ(post("plugin:app|version", ""), (std::pair<unsigned, std::string>{200, R"("0.5.2")"}));
  EXPECT_EQ(post("plugin:updater|check", "{}"), (std::pair<unsigned, std::string>{400, '"' + no_update + '"'}));
  // A window the policy does not cover reaches none of them.
  auto stranger = open("stranger");
  EXPECT_EQ(call(*stranger, "plugin:store|load", R"({"path":"vantrel.dat"})"),
            err("Command plugin:store|load not allowed by ACL"));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ShellServices, ARestartEndsTheRunAsAConfirmedQuitAndMarksItForANewOne) {
  EXPECT_FALSE(shell::restart_requested());
  auto ws = open("settings");
  EXPECT_EQ(call(*ws, "plugin:process|restart"), ok("null"));
  // Answered once the clean-up has run and the exit was asked for.
  EXPECT_EQ(app_->cleanups(), 1);
  EXPECT_EQ(app_->exits(), 1);
  EXPECT_EQ(app_->last_code(), 0);
  EXPECT_TRUE(shell::restart_requested());
  EXPECT_TRUE(api::application::exit_confirmed());
}

}  // namespace
}  // namespace interface_shell_services_test
