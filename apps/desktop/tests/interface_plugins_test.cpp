// The plug-in calls a window front answers (dialogs and the like) and the
// events it sends to every page, through a real interface server on
// loopback: a POST and a plain Beast WebSocket as the page.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "api/commands.hpp"
#include "shell/interface_server.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/writer.hpp"
#include "http_reply.hpp"

namespace interface_plugins_test {
namespace {

namespace api = vantrel::app::api;
namespace shell = vantrel::app::shell;
namespace json = vantrel::utils::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class InterfacePlugins : public ::testing::Test {
 protected:
  using Socket = websocket::stream<tcp::socket>;

  void SetUp() override {
    shell::InterfaceServerOptions options;
    // Knows one call, and answers it later from another thread, as a dialog
    // answers from the window system's thread.
    options.plugins = [this](std::string_view name, const json::Value& args, std::string_view window,
                             api::Responder& answer) {
      ++asked_;
      if (name != "plugin:dialog|ask") return false;
      {
        std::lock_guard lock(mutex_);
        last_window_ = std::string(window);
      }
      const bool yes = args.is_object() && args.value("message", "") == "sure?";
      asio::post(runtime_.blocking_pool(), [answer = std::make_shared<api::Responder>(std::move(answer)), yes] {
        (*answer)(api::Answer::success(yes ? "true" : "false"));
      });
      return true;
    };
    auto started = shell::InterfaceServer::start(runtime_, api::invoke_handler, managed_, std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  void TearDown() override { server_.reset(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  tcp::endpoint v4() const { return {asio::ip::address_v4::loopback(), server_->port()}; }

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
  static std::string call(Socket& ws, const std::string& message) {
    ws.write(asio::buffer(message));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  vantrel::utils::Runtime runtime_{vantrel::utils::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<api::ManagedState> managed_ = std::make_shared<api::ManagedState>();
  std::unique_ptr<shell::InterfaceServer> server_;
  asio::io_context io_;
  std::string last_window() {
    std::lock_guard lock(mutex_);
    return last_window_;
  }

  std::atomic<int> asked_{0};
  std::mutex mutex_;
  std::string last_window_;
};

TEST_F(InterfacePlugins, TheFrontAnswersItsCallsAndOnlyThoseThePolicyLetsThrough) {
  EXPECT_EQ(post("plugin:dialog|ask", R"({"message":"sure?"})"), (std::pair<unsigned, std::string>{200, "true"}));
  EXPECT_EQ(post("plugin:dialog|ask", R"({"message":"no"})"), (std::pair<unsigned, std::string>{200, "false"}));
  EXPECT_EQ(last_window(), "main");
  // Granted, but not one the front knows.
  EXPECT_EQ(post("plugin:dialog|message", "{}"),
            (std::pair<unsigned, std::string>{404, R"("Command plugin:dialog|message not found")"}));
  // Refused by the policy before the front is asked.
  const int before = asked_;
  const auto refused = post("plugin:clipboard-manager|write_text", R"({"text":"x"})");
  EXPECT_EQ(refused.first, 403u) << refused.second;
  EXPECT_EQ(asked_, before);

  auto ws = open("settings");
  EXPECT_EQ(call(*ws, R"({"id":7,"cmd":"plugin:dialog|ask","args":{"message":"sure?"}})"), R"({"id":7,"ok":true})");
  EXPECT_EQ(last_window(), "settings");
  EXPECT_EQ(call(*ws, R"({"id":8,"cmd":"plugin:dialog|save","args":{}})"),
            R"({"id":8,"err":"Command plugin:dialog|save not found"})");
}

TEST_F(InterfacePlugins, AnEventOfTheFrontReachesEveryListenerAsData) {
  auto ws = open("main");
  const std::string listened = call(
      *ws, R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"deep-link://new-url","handler":"__CHANNEL__:3"}})");
  auto id = json::parse(listened);
  ASSERT_TRUE(id && (*id)["ok"].is_number_unsigned()) << listened;
  // Text that would be harmful as code or markup stays a JSON string.
  const std::string link = "vantrel://x?\"</script><script>alert(1)</script>\\";
  std::string payload;
  vantrel::utils::json::Writer(payload).value(json::Value::array({link}));
  server_->emit("deep-link://new-url", payload);
  beast::flat_buffer buffer;
  ws->read(buffer);
  auto pushed = json::parse(beast::buffers_to_string(buffer.data()));
  ASSERT_TRUE(pushed) << beast::buffers_to_string(buffer.data());
  EXPECT_EQ((*pushed)["channel"], 3);
  EXPECT_EQ((*pushed)["message"]["event"], "deep-link://new-url");
  EXPECT_EQ((*pushed)["message"]["payload"], json::Value::array({link}));
}

}  // namespace
}  // namespace interface_plugins_test
