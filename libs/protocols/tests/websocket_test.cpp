// The WebSocket upgrade relay: the 101 and the frames read with each side's
// head passed on in order, the tunnel's counts, the reports in their order,
// and nothing reported when the 101 cannot reach the client.
#include "protocols/engines/http1/websocket.hpp"

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/recording_hooks.hpp"
#include "support/rule_settings.hpp"
#include "support/scripted_peer.hpp"
#include "support/stream_reading.hpp"
#include "utils/process_registry.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test::run_until_done;
using testing_support::HookOp;
using testing_support::RecordingHooks;
using utils::Awaitable;
using utils::EngineStream;
using utils::Result;

constexpr std::string_view kClientUrl = "http://user:pw@chat.test/room?token=secret";
constexpr std::string_view kEffectiveUrl = "http://backend.test/room?token=secret";

Http1Request upgrade_request() {
  Http1Request r;
  r.method = "GET";
  r.target = "/room?token=secret";
  r.headers.emplace_back("Host", "backend.test");
  r.headers.emplace_back("Connection", "Upgrade");
  r.headers.emplace_back("Upgrade", "websocket");
  return r;
}

Http1Response switching(utils::HeaderMap extra = {}) {
  Http1Response r;
  r.status_code = 101;
  r.reason_phrase = "Switching Protocols";
  r.headers.emplace_back("Upgrade", "websocket");
  r.headers.emplace_back("Connection", "Upgrade");
  for (const auto& [name, value] : extra) r.headers.emplace_back(name, value);
  r.set_cookies = {"room=1"};
  return r;
}

// Writes `frame`, half-closes, and reads the rest to the end.
Awaitable<Result<std::string>> peer(EngineStream& s, std::string frame) {
  auto written = co_await s.write_all(frame);
  if (!written) co_return utils::fail(std::move(written).error());
  auto closed = co_await s.shutdown_write();
  if (!closed) co_return utils::fail(std::move(closed).error());
  co_return co_await test::read_to_end(s);
}

struct Connections {
  explicit Connections(asio::io_context& io) {
    std::tie(client, engine_client) = utils::make_duplex(io.get_executor());
    std::tie(server, engine_upstream) = utils::make_duplex(io.get_executor());
  }
  utils::BoxedStream client, engine_client;
  utils::BoxedStream server, engine_upstream;
};

// The upgrade as the tests hand it over: fixed ids and URLs, the rest theirs.
WebSocketUpgrade make_upgrade(const Http1Request& request, const Http1Response& response, std::uint64_t head_ms,
                              EngineStream& client, ReadBuffer& client_buffer, EngineStream& upstream,
                              ReadBuffer& upstream_buffer, core::ProtocolHooks& hooks, const ExchangeRuleState& state) {
  return WebSocketUpgrade{.request = request,
                          .response = response,
                          .head_ms = head_ms,
                          .client = client,
                          .client_buffer = client_buffer,
                          .upstream = upstream,
                          .upstream_buffer = upstream_buffer,
                          .hooks = hooks,
                          .state = state,
                          .connection_id = "conn-1",
                          .session_id = "sess-9",
                          .client_url = kClientUrl,
                          .effective_url = kEffectiveUrl};
}

struct Relayed {
  Result<core::CompletedSessionRecord> record;
  Result<std::string> client_saw;
  Result<std::string> server_saw;
};

Awaitable<Relayed> relay_with_peers(WebSocketUpgrade upgrade, EngineStream& client, EngineStream& server) {
  auto [record, client_saw, server_saw] =
      co_await (relay_websocket_upgrade(upgrade) && peer(client, "c-frame") && peer(server, "s-frame-2"));
  co_return Relayed{std::move(record), std::move(client_saw), std::move(server_saw)};
}

TEST(WebSocketRelayTest, SwitchIsPassedOnWithEarlyFramesBothWaysThenTunnelledAndCompletedWith101) {
  struct Case {
    const char* name;
    utils::HeaderMap extra;
    std::string head;  // as the client receives it
  };
  const Case cases[] = {
      {"plain switch", {},
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSet-Cookie: room=1\r\n\r\n"},
      // The framing fix would turn this into a Content-Length; a switch never
      // carries one, so the head goes as it came.
      {"switch naming a transfer coding", {{"Transfer-Encoding", "chunked"}},
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Transfer-Encoding: chunked\r\nSet-Cookie: room=1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs("vantrel_protocols=info");
    asio::io_context io;
    Connections conn(io);
    RecordingHooks hooks;
    const Http1Request request = upgrade_request();
    const Http1Response response = switching(c.extra);
    ReadBuffer client_buffer("client-early");  // 12 bytes
    ReadBuffer upstream_buffer("srv");         // 3 bytes
    const ExchangeRuleState state;
    WebSocketUpgrade upgrade =
      make_upgrade(request, response, 17, *conn.engine_client, client_buffer, *conn.engine_upstream,
                   upstream_buffer, hooks, state);
    Relayed out = run_until_done(io, relay_with_peers(upgrade, *conn.client, *conn.server));

    ASSERT_TRUE(out.record) << out.record.error();
    EXPECT_EQ((*out.record)->session_id, "sess-9");
    ASSERT_TRUE(out.client_saw) << out.client_saw.error();
    ASSERT_TRUE(out.server_saw) << out.server_saw.error();
    EXPECT_EQ(*out.client_saw, c.head + "srv" + "s-frame-2");
    EXPECT_EQ(*out.server_saw, "client-early" "c-frame");
    EXPECT_TRUE(client_buffer.empty());
    EXPECT_TRUE(upstream_buffer.empty());

    EXPECT_EQ(hooks.ops(), (std::vector<HookOp>{HookOp::ResponseReceived, HookOp::ResponseTiming,
                                                HookOp::DataTransferred, HookOp::SessionCompleted}));
    const auto received = hooks.find(HookOp::ResponseReceived);
    ASSERT_TRUE(received && received->response);
    EXPECT_EQ(received->response->status_code, 101);
    EXPECT_FALSE(received->response->is_streaming.has_value());
    const auto timing = hooks.find(HookOp::ResponseTiming);
    EXPECT_EQ(timing->first, 17u);
    EXPECT_EQ(timing->second, 0u);
    const auto data = hooks.find(HookOp::DataTransferred);
    // Sent: the early frame and the tunnelled one; received likewise.
    EXPECT_EQ(data->first, 12u + 7u);
    EXPECT_EQ(data->second, 3u + 9u);
    const auto completed = hooks.find(HookOp::SessionCompleted);
    ASSERT_TRUE(completed && completed->completion);
    const core::SessionCompleteInfo& done = *completed->completion;
    EXPECT_EQ(done.protocol, "HTTP/1.1");
    EXPECT_EQ(done.method, "GET");
    EXPECT_EQ(done.url, std::string(kClientUrl));
    EXPECT_EQ(done.status_code, 101);
    EXPECT_EQ(done.error, false);
    EXPECT_FALSE(done.error_msg.has_value());
    EXPECT_FALSE(done.status_message.has_value());
    EXPECT_FALSE(done.response_body_size.has_value());
    EXPECT_EQ(done.request_headers, request.headers);
    EXPECT_EQ(done.response_headers, response.headers);
    EXPECT_EQ(done.set_cookies, response.set_cookies);

    // Info lines carry no user-info or query.
    EXPECT_EQ(logs.messages("vantrel_protocols::engines::http1::engine"),
              (std::vector<std::string>{
                  "[规则转发][websocket_tunnel_started] session_id=sess-9 client_url=http://chat.test/room "
                  "effective_upstream_url=http://backend.test/room",
                  "[规则转发][websocket_tunnel_closed] session_id=sess-9 bytes_sent=19 bytes_received=12"}));
  }
}

TEST(WebSocketRelayTest, ResponseRulesAreSkippedAndTheSkipTracedWithRuleLogging) {
  utils::ScopedProcessRegistry registry;  // the rule-logging switch is this test's own
  testing_support::apply_rule_logging(true);
  testing_support::LogCapture logs("vantrel_protocols=info");
  asio::io_context io;
  Connections conn(io);
  RecordingHooks hooks;
  const Http1Request request = upgrade_request();
  const Http1Response response = switching();
  ReadBuffer client_buffer;
  ReadBuffer upstream_buffer;
  // A response rule that would turn the switch into a 201 if it ran.
  ExchangeRuleState state;
  state.outcome.response_actions = {rules::ResponseStageAction{rules::ResponseStageAction::Modify{
      .operations = {rules::ModifyResponseOperationConfig{
          rules::response_op::RewriteResponseStatus{.status_code = 201, .status_message = {}}}}}}};
  WebSocketUpgrade upgrade =
      make_upgrade(request, response, 1, *conn.engine_client, client_buffer, *conn.engine_upstream,
                   upstream_buffer, hooks, state);
  Relayed out = run_until_done(io, relay_with_peers(upgrade, *conn.client, *conn.server));
  testing_support::apply_rule_logging(false);
  ASSERT_TRUE(out.record) << out.record.error();
  ASSERT_TRUE(out.client_saw) << out.client_saw.error();
  EXPECT_TRUE(out.client_saw->starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << *out.client_saw;
  EXPECT_EQ(hooks.find(HookOp::SessionCompleted)->completion->status_code, 101);
  const auto lines = logs.messages("vantrel_protocols::engines::http1::engine");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "[规则追踪][websocket_upgrade_skip_response] session_id=sess-9 reason=protocol_upgraded_to_websocket");
}

TEST(WebSocketRelayTest, SwitchThatCannotReachTheClientEndsTheConnectionAndLeavesTheRecordToTheCaller) {
  asio::io_context io;
  Connections conn(io);
  conn.client->close();  // the client went away before the answer
  RecordingHooks hooks;
  const Http1Request request = upgrade_request();
  const Http1Response response = switching();
  ReadBuffer client_buffer("client-early");
  ReadBuffer upstream_buffer;
  const ExchangeRuleState state;
  WebSocketUpgrade upgrade =
      make_upgrade(request, response, 5, *conn.engine_client, client_buffer, *conn.engine_upstream,
                   upstream_buffer, hooks, state);
  auto record = run_until_done(io, relay_websocket_upgrade(upgrade));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind(), utils::ProxyError::Kind::ConnectionFailed);
  EXPECT_TRUE(record.error().to_string().starts_with("Connection failed: 转发 WebSocket 握手响应到客户端失败: "))
      << record.error();

  // The exchange driver completes the session (with 599); the relay reports nothing.
  EXPECT_TRUE(hooks.ops().empty());

  // Nothing of the client's went upstream.
  conn.engine_upstream->close();
  auto server_saw = run_until_done(io, test::read_to_end(*conn.server));
  ASSERT_TRUE(server_saw) << server_saw.error();
  EXPECT_EQ(*server_saw, "");
}

TEST(WebSocketRelayTest, TunnelFailureEndsTheConnectionWithoutFurtherReports) {
  asio::io_context io;
  auto [client, engine_client] = utils::make_duplex(io.get_executor());
  testing_support::ScriptedStream upstream(io, {}, utils::ProxyError::io("Connection reset by peer (os error 104)"));
  RecordingHooks hooks;
  const Http1Request request = upgrade_request();
  const Http1Response response = switching();
  ReadBuffer client_buffer;
  ReadBuffer upstream_buffer;
  const ExchangeRuleState state;
  WebSocketUpgrade upgrade =
      make_upgrade(request, response, 5, *engine_client, client_buffer, upstream, upstream_buffer, hooks, state);
  auto record = run_until_done(io, relay_websocket_upgrade(upgrade));
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().to_string().starts_with("Connection failed: Tunnel failed: ")) << record.error();
  EXPECT_EQ(hooks.ops(), (std::vector<HookOp>{HookOp::ResponseReceived, HookOp::ResponseTiming}));
}

}  // namespace
}  // namespace vantrel::protocols::http1
