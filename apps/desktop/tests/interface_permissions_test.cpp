// The interface server's own checks before a call runs (the command policy
// and the caller's window) and its answers to file requests, over loopback.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "shell/content_policy.hpp"
#include "shell/interface_server.hpp"
#include "http_reply.hpp"

namespace interface_permissions_test {

namespace api = vantrel::app::api;
namespace shell = vantrel::app::shell;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The text with every nonce drawn for it blanked: two servings of one page
// are then equal.
std::string without_nonces(std::string text) {
  for (const std::string_view mark : {std::string_view("nonce=\""), std::string_view("'nonce-")}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      const std::size_t digits = at + mark.size();
      std::size_t end = digits;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      text.erase(digits, end - digits);
    }
  }
  return text;
}

class InterfaceGateTest : public testing::Test {
 protected:
  void SetUp() override {
    // Takes every name and answers with it: whatever reaches it has run.
    auto handler = [this](api::CommandCall call) {
      ran_.fetch_add(1);
      call.responder(api::Answer::success("\"ran\""));
      return true;
    };
    auto started = shell::InterfaceServer::start(runtime_, handler, std::make_shared<api::ManagedState>());
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  http::response<http::string_body> send(http::verb method, const std::string& target, const std::string& window = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), server_->port()});
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host());
    req.set(http::field::authorization, "Bearer " + server_->token());
    if (!window.empty()) req.set("X-Vantrel-Window", window);
    if (method == http::verb::post) req.body() = "{}";
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    vantrel::test_http::read_reply(socket, buffer, res);
    return res;
  }

  vantrel::utils::Runtime runtime_{vantrel::utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
  std::unique_ptr<shell::InterfaceServer> server_;
  std::atomic<int> ran_{0};
};

TEST_F(InterfaceGateTest, ARefusedPluginCallOverPostRunsNothing) {
  struct Case {
    std::string command;  // as the URL writes it
    std::string window;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plugin:process%7Cexit", "", 403, R"("Command plugin:process|exit not allowed by ACL")"},
      {"plugin:event%7Clisten", "stranger", 403, R"("Command plugin:event|listen not allowed by ACL")"},
      {"plugin:webview%7Cset_webview_auto_resize", "settings", 403,
       R"("Command plugin:webview|set_webview_auto_resize not allowed by ACL")"},
      {"plugin:event%7Clisten", "bad label", 400, R"("Invalid window label")"},
      {"start_proxy", "two\twords", 400, R"("Invalid window label")"},
  };
  for (const Case& c : cases) {
    const auto res = send(http::verb::post, "/ipc/" + c.command, c.window);
    EXPECT_EQ(res.result_int(), c.status) << c.command;
    EXPECT_EQ(res.body(), c.body) << c.command;
  }
  EXPECT_EQ(ran_.load(), 0);

  // What the policy grants gets past the gate: a plug-in command from a
  // listed window (the main one when the page names none) to the plug-ins
  // (no front reads the clipboard here; the named events check their
  // arguments), an own command from any window to the command layer.
  const std::vector<Case> granted = {
      {"plugin:clipboard-manager%7Cread_text", "", 404, R"("Command plugin:clipboard-manager|read_text not found")"},
      {"plugin:event%7Clisten", "tool-workbench-diff-text", 400,
       "\"invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key "
       "event\""},
      {"start_proxy", "not-a-listed-window", 200, "\"ran\""},
  };
  for (const Case& c : granted) {
    const auto res = send(http::verb::post, "/ipc/" + c.command, c.window);
    EXPECT_EQ(res.result_int(), c.status) << c.command;
    EXPECT_EQ(res.body(), c.body) << c.command;
  }
  EXPECT_EQ(ran_.load(), 1);
}

TEST_F(InterfaceGateTest, OverTheWebSocketTheFirstMessageNamesTheWindow) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), server_->port()});
  ws.handshake(host(), "/ipc");
  ws.text(true);
  auto exchange = [&ws](const std::string& message) {
    ws.write(asio::buffer(message));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  ws.write(asio::buffer(R"({"token":")" + server_->token() + R"(","window":"settings"})"));
  EXPECT_EQ(exchange(R"({"id":1,"cmd":"plugin:process|exit","args":{}})"),
            R"({"id":1,"err":"Command plugin:process|exit not allowed by ACL"})");
  EXPECT_EQ(ran_.load(), 0);
  // Granted to the settings window: past the gate, to the store, which
  // checks its arguments.
  EXPECT_EQ(exchange(R"({"id":2,"cmd":"plugin:store|get","args":{}})"),
            R"({"id":2,"err":"Invalid store arguments: `rid` must be a store's resource id"})");
  EXPECT_EQ(ran_.load(), 0);

  // A window outside the capability may still call own commands.
  websocket::stream<tcp::socket> other(io);
  other.next_layer().connect({asio::ip::address_v4::loopback(), server_->port()});
  other.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
    req.set(http::field::authorization, "Bearer " + server_->token());
    req.set("X-Vantrel-Window", "stranger");
  }));
  other.handshake(host(), "/ipc");
  other.text(true);
  other.write(asio::buffer(std::string(R"({"id":3,"cmd":"plugin:store|get","args":{}})")));
  beast::flat_buffer buffer;
  other.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"id":3,"err":"Command plugin:store|get not allowed by ACL"})");
  EXPECT_EQ(ran_.load(), 0);
  buffer.clear();
  other.write(asio::buffer(std::string(R"({"id":4,"cmd":"stop_proxy","args":{}})")));
  other.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"id":4,"ok":"ran"})");

  // A first message naming no possible label ends the connection.
  websocket::stream<tcp::socket> bad(io);
  bad.next_layer().connect({asio::ip::address_v4::loopback(), server_->port()});
  bad.handshake(host(), "/ipc");
  bad.write(asio::buffer(R"({"token":")" + server_->token() + R"(","window":"a b"})"));
  beast::flat_buffer ignored;
  boost::system::error_code ec;
  bad.read(ignored, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(bad.reason().code, websocket::close_code::policy_error);
}

TEST_F(InterfaceGateTest, AGetIsAnsweredFromTheFileTableWithThePolicyOnPagesOnly) {
  const auto entry = send(http::verb::get, "/");
  EXPECT_EQ(entry.result_int(), 200u);
  EXPECT_EQ(entry[http::field::content_type], "text/html");
  EXPECT_FALSE(entry["Content-Security-Policy"].empty());
  // A route of the interface is the entry page too.
  const auto route = send(http::verb::get, "/sessions/42?tab=body");
  EXPECT_EQ(route.result_int(), 200u);
  EXPECT_EQ(without_nonces(route.body()), without_nonces(entry.body()));

  const auto success = send(http::verb::get, "/success.html");
  EXPECT_EQ(success.result_int(), 200u);
  EXPECT_NE(success.body().find(R"({"kelvoran":true})"), std::string::npos);
  EXPECT_EQ(success.body().find(shell::kStyleNonceToken), std::string::npos);
  EXPECT_NE(std::string(success["Content-Security-Policy"]).find("'nonce-"), std::string::npos);

  const auto icon = send(http::verb::get, "/favicon.ico");
  EXPECT_EQ(icon.result_int(), 200u);
  EXPECT_EQ(icon[http::field::content_type], "image/vnd.microsoft.icon");
  EXPECT_EQ(icon.count("Content-Security-Policy"), 0u);

  // The command endpoint is no file.
  EXPECT_EQ(send(http::verb::get, "/ipc/start_proxy").result_int(), 404u);
  EXPECT_EQ(send(http::verb::get, "/ipc").result_int(), 404u);
  EXPECT_EQ(ran_.load(), 0);
}

}  // namespace interface_permissions_test
