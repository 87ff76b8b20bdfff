// The event subscriptions end to end over loopback: the program's own command
// table behind the interface server, a plain Beast WebSocket as the page, and
// the core's broadcast channels published into by the test.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "api/commands.hpp"
#include "core/session_events.hpp"
#include "proxy_state.hpp"
#include "shell/interface_server.hpp"
#include "shell/window_events.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "utils/broadcast.hpp"
#include "utils/json/parse.hpp"
#include "http_reply.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace interface_events_test {
namespace {

namespace api = vantrel::app::api;
namespace shell = vantrel::app::shell;
namespace json = vantrel::utils::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using vantrel::core::SessionEvent;
using vantrel::core::SessionEventPtr;

using vantrel::testing_support::eventually;

SessionEventPtr accepted(int n) {
  vantrel::core::session_event::ConnectionAccepted e;
  e.connection_id = "c" + std::to_string(n);
  e.client_addr = "127.0.0.1:5000";
  e.protocol = "HTTP";
  e.proxy_protocol = "http";
  e.timestamp = 1700000000000;
  return std::make_shared<const SessionEvent>(std::move(e));
}

// A pushed message: its channel and the connection id of the event in it.
struct Pushed {
  std::uint32_t channel = 0;
  std::string connection;
};

class InterfaceEvents : public testing::Test {
 protected:
  using Socket = websocket::stream<tcp::socket>;

  void SetUp() override {
    auto [session_tx, session_rx] = vantrel::utils::broadcast::channel<SessionEventPtr>(1000);
    auto [proxy_tx, proxy_rx] = vantrel::utils::broadcast::channel<vantrel::platform::SystemProxyStatus>(64);
    sessions_.emplace(session_tx);
    managed_->manage(std::make_shared<const vantrel::app::ProxyState>(vantrel::app::ProxyState{
        .proxy = nullptr,
        .session_events = std::move(session_tx),
        .system_proxy_events = std::move(proxy_tx),
        .breakpoint_manager = nullptr,
        .config_store = nullptr,
        .services = {}}));
    auto started = shell::InterfaceServer::start(runtime_, api::invoke_handler, managed_);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  void TearDown() override { server_.reset(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  tcp::endpoint v4() const { return {asio::ip::address_v4::loopback(), server_->port()}; }

  // A socket of the page of `window` (none: the main window's).
  std::unique_ptr<Socket> open(std::string window = {}) {
    auto ws = std::make_unique<Socket>(io_);
    ws->next_layer().connect(v4());
    const std::string token = server_->token();
    ws->set_option(websocket::stream_base::decorator([token, window](websocket::request_type& r) {
      r.set(http::field::authorization, "Bearer " + token);
      if (!window.empty()) r.set("X-Vantrel-Window", window);
    }));
    ws->handshake(host(), "/ipc");
    ws->text(true);
    return ws;
  }
  static std::string read(Socket& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  static std::string call(Socket& ws, const std::string& message) {
    ws.write(asio::buffer(message));
    return read(ws);
  }
  static Pushed read_push(Socket& ws) {
    const std::string text = read(ws);
    auto v = json::parse(text);
    EXPECT_TRUE(v && v->is_object() && v->contains("channel") && v->contains("message")) << text;
    if (!v || !v->contains("channel")) return {};
    EXPECT_EQ((*v)["message"]["type"], "ConnectionAccepted") << text;
    return {(*v)["channel"].get<std::uint32_t>(), (*v)["message"]["data"]["connection_id"].get<std::string>()};
  }

  std::size_t subscribers() const { return sessions_->receiver_count(); }

  vantrel::testing_support::LogCapture logs_;
  vantrel::utils::Runtime runtime_{vantrel::utils::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<api::ManagedState> managed_ = std::make_shared<api::ManagedState>();
  std::optional<vantrel::utils::broadcast::Sender<SessionEventPtr>> sessions_;
  std::unique_ptr<shell::InterfaceServer> server_;
  asio::io_context io_;
};

TEST_F(InterfaceEvents, EverySubscriptionOfASocketGetsEveryLaterEventInOrderOnItsChannel) {
  // Published before anyone subscribed: nobody gets it.
  EXPECT_FALSE(sessions_->send(accepted(-1)));
  auto ws = open();
  EXPECT_EQ(call(*ws, R"({"id":1,"cmd":"subscribe_session_events","args":{"onEvent":"__CHANNEL__:5"}})"),
            R"({"id":1,"ok":null})");
  EXPECT_EQ(call(*ws, R"({"id":2,"cmd":"subscribe_session_events","args":{"onEvent":"__CHANNEL__:+6"}})"),
            R"({"id":2,"ok":null})");
  ASSERT_EQ(subscribers(), 2u);
  constexpr int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(sessions_->send(accepted(i)));
  int next5 = 0, next6 = 0;
  for (int i = 0; i < 2 * kEvents; ++i) {
    const Pushed p = read_push(*ws);
    ASSERT_TRUE(p.channel == 5 || p.channel == 6) << p.channel;
    int& next = p.channel == 5 ? next5 : next6;
    ASSERT_EQ(p.connection, "c" + std::to_string(next)) << "channel " << p.channel;
    ++next;
  }
  EXPECT_EQ(next5, kEvents);
  EXPECT_EQ(next6, kEvents);
  EXPECT_EQ(logs_.count_containing("subscribe_session_events command invoked"), 2u);
  EXPECT_FALSE(logs_.contains("lagged")) << logs_.joined();
}

TEST_F(InterfaceEvents, APostCannotSubscribe) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(v4());
  http::request<http::string_body> req{http::verb::post, "/ipc/subscribe_session_events", 11};
  req.set(http::field::host, host());
  req.set(http::field::authorization, "Bearer " + server_->token());
  req.body() = R"({"onEvent":"__CHANNEL__:1"})";
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  vantrel::test_http::read_reply(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body(),
            R"("invalid args `onEvent` for command `subscribe_session_events`: push channels are carried only by )"
            R"(the WebSocket at /ipc, not by a POST")");
  EXPECT_EQ(subscribers(), 0u);
}

TEST_F(InterfaceEvents, AClosedSocketEndsItsSubscriptionAtTheNextEvent) {
  {
    auto ws = open();
    EXPECT_EQ(call(*ws, R"({"id":1,"cmd":"subscribe_session_events","args":{"onEvent":"__CHANNEL__:1"}})"),
              R"({"id":1,"ok":null})");
    ws->close(websocket::close_code::normal);
  }
  ASSERT_EQ(subscribers(), 1u);
  int n = 0;
  EXPECT_TRUE(eventually([&] {
    (void)sessions_->send(accepted(n++));
    return subscribers() == 0;
  }));
  EXPECT_TRUE(eventually([&] { return logs_.contains("Session events subscription ended"); }));
  EXPECT_TRUE(logs_.contains("Failed to send event to frontend: the page's connection is closed")) << logs_.joined();
}

TEST_F(InterfaceEvents, ASocketThatDoesNotReadMakesItsSubscriptionLagNotGrow) {
  auto ws = open();
  EXPECT_EQ(call(*ws, R"({"id":1,"cmd":"subscribe_session_events","args":{"onEvent":"__CHANNEL__:3"}})"),
            R"({"id":1,"ok":null})");
  // Far more than the ring, the socket's queue and the kernel's buffers hold
  // together, published while the page reads nothing.
  constexpr int kEvents = 60000;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(sessions_->send(accepted(i)));
  int received = 0;
  int last = -1;
  while (last != kEvents - 1) {
    const Pushed p = read_push(*ws);
    ASSERT_EQ(p.channel, 3u);
    const int n = std::stoi(p.connection.substr(1));
    ASSERT_GT(n, last);
    last = n;
    ++received;
  }
  EXPECT_LT(received, kEvents);
  EXPECT_TRUE(logs_.contains("Event receiver lagged by ")) << received;
  // Still subscribed: the next event comes too.
  ASSERT_TRUE(sessions_->send(accepted(kEvents)));
  EXPECT_EQ(read_push(*ws).connection, "c" + std::to_string(kEvents));
}

// ---- Named events between windows ---------------------------------------------

TEST_F(InterfaceEvents, AnEmitReachesTheListenersOfItsNameAndAnEmitToOnlyThoseOfTheTargetWindow) {
  auto main_window = open("main");
  auto settings = open("settings");
  const std::string listen =
      R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"preferences:updated","handler":"__CHANNEL__:9"}})";
  const std::string first = call(*settings, listen);
  auto listened = json::parse(first);
  ASSERT_TRUE(listened && (*listened)["ok"].is_number_unsigned()) << first;
  const auto listener = (*listened)["ok"].get<std::uint32_t>();

  EXPECT_EQ(call(*main_window,
                 R"({"id":2,"cmd":"plugin:event|emit","args":{"event":"preferences:updated",)"
                 R"("payload":{"label":"main","data":{"theme":"dark"}}}})"),
            R"({"id":2,"ok":null})");
  EXPECT_EQ(read(*settings), R"({"channel":9,"message":{"event":"preferences:updated","id":)" +
                                 std::to_string(listener) +
                                 R"(,"payload":{"label":"main","data":{"theme":"dark"}}}})");
  // Another name, and another window's label: nothing for this listener. The
  // next delivery shows that nothing came before it.
  EXPECT_EQ(call(*main_window, R"({"id":3,"cmd":"plugin:event|emit","args":{"event":"shortcuts:updated"}})"),
            R"({"id":3,"ok":null})");
  EXPECT_EQ(call(*main_window,
                 R"({"id":4,"cmd":"plugin:event|emit_to","args":{"target":"main","event":"preferences:updated"}})"),
            R"({"id":4,"ok":null})");
  EXPECT_EQ(call(*main_window, R"({"id":5,"cmd":"plugin:event|emit_to","args":{"target":{"kind":"WebviewWindow",)"
                               R"("label":"settings"},"event":"preferences:updated","payload":2}})"),
            R"({"id":5,"ok":null})");
  EXPECT_EQ(read(*settings), R"({"channel":9,"message":{"event":"preferences:updated","id":)" +
                                 std::to_string(listener) + R"(,"payload":2}})");

  EXPECT_EQ(call(*settings, R"({"id":6,"cmd":"plugin:event|unlisten","args":{"event":"preferences:updated",)"
                            R"("eventId":)" + std::to_string(listener) + "}}"),
            R"({"id":6,"ok":null})");
  EXPECT_EQ(call(*main_window, R"({"id":7,"cmd":"plugin:event|emit","args":{"event":"preferences:updated"}})"),
            R"({"id":7,"ok":null})");
  // The settings socket's next message is the answer to its own next call.
  EXPECT_EQ(call(*settings, R"({"id":8,"cmd":"plugin:event|emit","args":{"event":"x"}})"), R"({"id":8,"ok":null})");
}

TEST_F(InterfaceEvents, AClosedWindowsListenersGoWithItBeforeItsSocketDoes) {
  auto main_window = open("main");
  auto settings = open("settings");
  const std::string listen =
      R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"preferences:updated","handler":"__CHANNEL__:2"}})";
  for (Socket* ws : {main_window.get(), settings.get()}) {
    auto listened = json::parse(call(*ws, listen));
    ASSERT_TRUE(listened && (*listened)["ok"].is_number_unsigned());
  }
  server_->window_closed("settings");
  EXPECT_EQ(call(*main_window, R"({"id":2,"cmd":"plugin:event|emit","args":{"event":"preferences:updated"}})"),
            R"({"id":2,"ok":null})");
  // The main window still hears it; the settings socket's next message is its own answer.
  const auto pushed = json::parse(read(*main_window));
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["channel"], 2);
  EXPECT_EQ(call(*settings, R"({"id":3,"cmd":"plugin:event|emit","args":{"event":"x"}})"), R"({"id":3,"ok":null})");
}

TEST_F(InterfaceEvents, AnEventOfTheBackendReachesItsListenersInEveryWindow) {
  auto main_window = open("main");
  auto settings = open("settings");
  const std::string listen =
      R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"app-exit-requested","handler":"__CHANNEL__:4"}})";
  std::vector<std::string> ids;
  for (Socket* ws : {main_window.get(), settings.get()}) {
    auto listened = json::parse(call(*ws, listen));
    ASSERT_TRUE(listened && (*listened)["ok"].is_number_unsigned());
    ids.push_back(std::to_string((*listened)["ok"].get<std::uint32_t>()));
  }
  server_->emit("app-action", R"({"id":"toggle-proxy"})");  // nobody listens to it
  server_->emit("app-exit-requested", "null");
  EXPECT_EQ(read(*main_window), R"({"channel":4,"message":{"event":"app-exit-requested","id":)" + ids[0] +
                                    R"(,"payload":null}})");
  EXPECT_EQ(read(*settings), R"({"channel":4,"message":{"event":"app-exit-requested","id":)" + ids[1] +
                                 R"(,"payload":null}})");
}

TEST_F(InterfaceEvents, EventCommandsCheckTheirArgumentsAndOnlyASocketListens) {
  auto ws = open();
  EXPECT_EQ(call(*ws, R"({"id":1,"cmd":"plugin:event|listen","args":{"handler":"__CHANNEL__:1"}})"),
            R"({"id":1,"err":"invalid args `event` for command `plugin:event|listen`: command plugin:event|listen )"
            R"(missing required key event"})");
  EXPECT_EQ(call(*ws, R"({"id":2,"cmd":"plugin:event|listen","args":{"event":"a","handler":"CHANNEL:1"}})"),
            R"({"id":2,"err":"invalid channel value `CHANNEL:1`, expected a string in the `__CHANNEL__:ID` format"})");
  // No such event command: the policy grants it to no window.
  EXPECT_EQ(call(*ws, R"({"id":3,"cmd":"plugin:event|nope","args":{}})"),
            R"({"id":3,"err":"Command plugin:event|nope not allowed by ACL"})");
  EXPECT_EQ(call(*ws, R"({"id":4,"cmd":"plugin:event|emit_to","args":{"event":"a"}})"),
            R"({"id":4,"err":"invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to )"
            R"(missing required key target"})");

  const auto post = [&](const std::string& command, const std::string& body) {
    asio::io_context io;
    tcp::socket socket(io);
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
    return std::pair(res.result_int(), res.body());
  };
  EXPECT_EQ(post("plugin:event%7Clisten", R"({"event":"a","handler":"__CHANNEL__:1"})"),
            std::pair(400u, std::string(R"("invalid args `handler` for command `plugin:event|listen`: push channels )"
                                        R"(are carried only by the WebSocket at /ipc, not by a POST")")));
  EXPECT_EQ(post("plugin:event%7Cemit", R"({"event":"a"})"), std::pair(200u, std::string("null")));
  EXPECT_EQ(post("plugin:window%7Cset_title", R"({})"),
            std::pair(404u, std::string(R"("Command plugin:window|set_title not found")")));
}

}  // namespace
}  // namespace interface_events_test
