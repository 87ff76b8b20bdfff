#include "protocols/engines/http1/connect.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/manager.hpp"
#include "crypto/tests/crypto_test_support.hpp"
#include "net/downstream.hpp"
#include "protocols/engines/transparent/engine.hpp"
#include "protocols/stack.hpp"
#include "rules/bypass.hpp"
#include "rules/forward_engine.hpp"
#include "support/async_test.hpp"
#include "support/fake_trust_store.hpp"
#include "support/json_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/origin_server.hpp"
#include "support/pong_origin.hpp"
#include "support/recording_hooks.hpp"
#include "support/stream_reading.hpp"
#include "support/websocket_origin.hpp"

namespace vantrel::protocols::http1 {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using core::CompletedSessions;
using testing_support::HookOp;
using testing_support::RecordingHooks;
using utils::Awaitable;
using utils::EngineStream;
using utils::Result;

constexpr std::string_view kEngineTarget = "vantrel_protocols::engines::http1::engine";
constexpr std::string_view kHooksTarget = "vantrel_protocols::engines::http1::hooks";
constexpr std::string_view kGuardText =
    "is a loopback or link-local address of this machine, which clients on other machines may not reach through "
    "the proxy";

using Origin = test::PongOrigin;

// What the client saw: the bytes before the tunnel (the answer, when one came),
// how many server connections had been reported when it arrived, and what came
// back through the tunnel for its "ping".
struct ClientView {
  std::string answer;
  std::size_t servers_connected_at_answer = 0;
  std::optional<Result<std::string>> rest;
};

// Reads up to the answer's length or the end of the stream; after a full
// answer sends "ping", half-closes and reads to the end.
Awaitable<ClientView> play_client(EngineStream& client, const RecordingHooks& hooks, std::string head) {
  ClientView view;
  if (!head.empty()) (void)co_await client.write_all(head);
  std::uint8_t buf[64];
  while (view.answer.size() < transparent::kConnectEstablished.size()) {
    const std::size_t want = transparent::kConnectEstablished.size() - view.answer.size();
    auto n = co_await client.read_some({buf, want});
    if (!n || *n == 0) co_return view;
    view.answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  view.servers_connected_at_answer = hooks.count(HookOp::ServerConnected);
  (void)co_await client.write_all(std::string_view("ping"));
  (void)co_await client.shutdown_write();
  view.rest = co_await test::read_to_end(client);
  co_return view;
}

struct ClientSetup {
  std::string client_ip = "127.0.0.1";
  bool enable_mitm = false;
  bool local_destinations_allowed = true;
  rules::BypassMode bypass = rules::BypassMode::Disabled{};
};

net::DownstreamHandle http_proxy(std::uint16_t port) {
  rules::DownstreamConfig c;
  c.proxy_type = rules::ProxyType::Http;
  c.host = "127.0.0.1";
  c.port = port;
  c.enabled = true;
  auto built = net::build_downstream_proxy(c);
  EXPECT_TRUE(built) << built.error();
  return std::make_shared<const net::DownstreamPair>(std::move(*built));
}

core::ProxyContext make_context(const ClientSetup& setup, std::shared_ptr<RecordingHooks> hooks) {
  core::ProxyContext context;
  context.connection.connection_id = "conn-1";
  context.connection.client_addr = core::SocketAddr{setup.client_ip, 50000};
  context.connection.enable_mitm = setup.enable_mitm;
  context.routing.bypass_mode = rules::BypassState::make(setup.bypass);
  context.routing.downstream_mode = rules::BypassState::make();
  context.routing.local_destinations_allowed = setup.local_destinations_allowed;
  context.hooks.hooks = std::move(hooks);
  return context;
}

Awaitable<Result<CompletedSessions>> run_branch(core::ProxyContext& context, utils::BoxedStream engine_side,
                                                std::string target, std::string read_ahead,
                                                CompletedSessions earlier) {
  utils::ReadBuffer ahead(read_ahead);
  co_return co_await handle_connect_request(context, std::move(engine_side), std::move(ahead), std::move(target),
                                            std::move(earlier));
}

struct Outcome {
  Result<CompletedSessions> result;
  ClientView view;
};

// The branch and its client, side by side on one io_context.
Outcome connect_with_client(asio::io_context& io, core::ProxyContext& context, const RecordingHooks& hooks,
                            std::string target, std::string read_ahead = "", CompletedSessions earlier = {}) {
  auto [client, engine_side] = utils::make_duplex(io.get_executor());
  auto both = [](core::ProxyContext& ctx, utils::BoxedStream engine, EngineStream& peer, const RecordingHooks& h,
                 std::string t, std::string ahead, CompletedSessions done)
      -> Awaitable<std::tuple<Result<CompletedSessions>, ClientView>> {
    std::string no_head;
    co_return co_await (run_branch(ctx, std::move(engine), std::move(t), std::move(ahead), std::move(done)) &&
                        play_client(peer, h, std::move(no_head)));
  };
  auto [result, view] = test::run_until_done(io, both(context, std::move(engine_side), *client, hooks,
                                                      std::move(target), std::move(read_ahead), std::move(earlier)));
  return Outcome{std::move(result), std::move(view)};
}

std::uint16_t closed_port(asio::io_context& io) {
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

core::SessionCompleteInfo tunnel_completion(const std::string& target, core::ResponseSslInfo note) {
  core::SessionCompleteInfo c;
  c.protocol = "HTTP/1.1 CONNECT";
  c.method = "CONNECT";
  c.url = "https://" + target;
  core::HeaderMap headers;
  headers.emplace_back("Host", target);
  c.request_headers = std::move(headers);
  c.response_ssl = std::move(note);
  return c;
}

TEST(ConnectRequestTest, TunnelWayConnectsFirstThenAnswersRelaysAndReportsInOrder) {
  struct Case {
    const char* name;
    ClientSetup setup;
    const char* origin_address;
    std::string read_ahead;
    core::SslInterceptReason reason;
    const char* gate_name;
    core::SslClientScope scope;
    bool via_proxy = false;
  };
  const Case cases[] = {
      {"loopback client, interception off", {}, "127.0.0.1", "", core::SslInterceptReason::DomainNotEnabled,
       "mitm_disabled", core::SslClientScope::Local},
      {"LAN client, interception on without a root certificate", {"192.168.1.20", true, true}, "127.0.0.1",
       "early:", core::SslInterceptReason::RootCaNotInstalled, "root_ca_not_installed", core::SslClientScope::Lan},
      {"IPv6 target", {"::1"}, "::1", "", core::SslInterceptReason::DomainNotEnabled, "mitm_disabled",
       core::SslClientScope::Local},
      // The downstream proxy is the user's own choice: the guard does not apply to its road.
      {"LAN client through the downstream proxy", {"192.168.1.20", false, false}, "127.0.0.1", "",
       core::SslInterceptReason::DomainNotEnabled, "mitm_disabled", core::SslClientScope::Lan, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs("vantrel_protocols=info");
    asio::io_context io;
    Origin origin(io, c.origin_address);
    const auto address = asio::ip::make_address(c.origin_address);
    const std::string host = c.origin_address;
    const std::string target =
        address.is_v6() ? fmt::format("[{}]:{}", host, origin.port()) : fmt::format("{}:{}", host, origin.port());
    Origin proxy(io, "127.0.0.1", true);
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(c.setup, hooks);
    if (c.via_proxy) context.routing.downstream_proxy = http_proxy(proxy.port());

    auto [result, view] = connect_with_client(io, context, *hooks, target, c.read_ahead);

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), 1u);
    EXPECT_EQ(view.answer, "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_EQ(view.servers_connected_at_answer, 1u);  // the answer came after the connect
    ASSERT_TRUE(view.rest && *view.rest);
    EXPECT_EQ(**view.rest, (c.via_proxy ? "proxy:" : "pong:") + c.read_ahead + "ping");
    EXPECT_EQ(origin.accepted(), c.via_proxy ? 0 : 1);
    EXPECT_EQ(proxy.accepted(), c.via_proxy ? 1 : 0);

    EXPECT_EQ(hooks->ops(), (std::vector{HookOp::SessionStarted, HookOp::UpstreamTiming, HookOp::ServerConnected,
                                         HookOp::ResponseReceived, HookOp::ResponseTiming, HookOp::DataTransferred,
                                         HookOp::SessionCompleted}));
    const auto calls = hooks->calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(*calls[0].session, (core::SessionStartInfo{"conn-1", "CONNECT", std::nullopt, target, "CONNECT",
                                                          "https://" + target, std::nullopt,
                                                          core::SessionPhase::ConnectTunnel}));
    const std::string& session_id = calls[0].id;
    for (const auto& call : calls) EXPECT_EQ(call.id, session_id);
    EXPECT_EQ(calls[2].server_addr, (core::SocketAddr{host, origin.port()}));
    if (c.via_proxy) {
      EXPECT_EQ(calls[1].dns, std::nullopt);  // the proxy resolves
      EXPECT_EQ(calls[2].downstream_proxy_addr, (core::SocketAddr{"127.0.0.1", proxy.port()}));
    } else {
      ASSERT_TRUE(calls[1].dns);
      EXPECT_EQ(calls[1].dns->ip, host);
      EXPECT_EQ(calls[2].downstream_proxy_addr, std::nullopt);
    }

    const core::ResponseSslInfo note{true, c.reason, host, c.setup.client_ip, c.scope};
    core::ResponseInfo response;
    response.status_code = 200;
    response.status_message = "Connection Established";
    response.http_version = "1.1";
    response.body_size = 0;
    response.content_length = 0;
    response.body_storage = "none";
    response.response_cancelled = false;
    response.ssl = note;
    EXPECT_EQ(*calls[3].response, response);

    const std::uint64_t sent = c.read_ahead.size() + 4;
    const std::uint64_t received = (c.via_proxy ? 6 : 5) + sent;
    EXPECT_EQ(calls[5].first, sent);
    EXPECT_EQ(calls[5].second, received);

    const auto& completion = *calls[6].completion;
    ASSERT_TRUE(completion.duration_ms);
    EXPECT_EQ(calls[4].first, *completion.duration_ms);  // the time to the answer, both times
    EXPECT_EQ(calls[4].second, 0u);
    auto expected = tunnel_completion(target, note);
    expected.status_code = 200;
    expected.status_message = "Connection Established";
    expected.error = false;
    expected.response_body_size = sent + received;
    expected.duration_ms = completion.duration_ms;
    EXPECT_EQ(completion, expected);

    const auto engine_lines = logs.messages(kEngineTarget);
    ASSERT_EQ(engine_lines.size(), 3u) << logs.joined();
    EXPECT_EQ(engine_lines[0], fmt::format("[conn-1][CONNECT][BYPASS_CHECK] target={} domain={} mode=disabled "
                                           "matched_pattern=- should_bypass=false",
                                           target, host));
    EXPECT_EQ(engine_lines[1],
              fmt::format("[conn-1][{}][TUNNEL] 建立透明隧道 | target={} reason={}", session_id, target, c.gate_name));
    EXPECT_TRUE(engine_lines[2].starts_with(
        fmt::format("[conn-1][{}][DONE] 隧道关闭 | sent={} recv={} total=", session_id, sent, received)));
    EXPECT_EQ(logs.messages(kHooksTarget),
              (std::vector<std::string>{
                  "[钩子触发] on_session_started ConnectionId: conn-1 ParentSessionId:None ConnectTunnel --------->",
                  "[钩子触发] on_session_completed ---------------------> : " + session_id}));
  }
}

TEST(ConnectRequestTest, BypassedHostIsTunnelledWithoutASessionAndKeepsEarlierRecords) {
  testing_support::LogCapture logs("vantrel_protocols=info");
  asio::io_context io;
  Origin origin(io, "127.0.0.1");
  const std::string target = fmt::format("127.0.0.1:{}", origin.port());
  auto hooks = std::make_shared<RecordingHooks>();
  ClientSetup setup;
  setup.bypass = rules::BypassMode::Blacklist{{{rules::DomainPattern::exact("127.0.0.1")}}};
  auto context = make_context(setup, hooks);
  auto [result, view] = connect_with_client(io, context, *hooks, target, "", CompletedSessions(1));

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->size(), 1u) << "the sessions finished before the CONNECT still count";
  EXPECT_EQ(view.answer, transparent::kConnectEstablished);
  ASSERT_TRUE(view.rest && *view.rest);
  EXPECT_EQ(**view.rest, "pong:ping");
  EXPECT_EQ(hooks->count(), 0u);
  const auto lines = logs.messages(kEngineTarget);
  ASSERT_EQ(lines.size(), 2u) << logs.joined();
  EXPECT_EQ(lines[0], fmt::format("[conn-1][CONNECT][BYPASS_CHECK] target={} domain=127.0.0.1 mode=blacklist "
                                  "matched_pattern=127.0.0.1 should_bypass=true",
                                  target));
  EXPECT_EQ(lines[1], fmt::format("[conn-1][CONNECT][BYPASS_HIT] domain=127.0.0.1 target={} -> 直接透明转发，跳过 MITM",
                                  target));
}

TEST(ConnectRequestTest, UnreachableTargetCompletesTheSessionWithTheErrorAndWritesNothing) {
  asio::io_context io;
  const std::string target = fmt::format("127.0.0.1:{}", closed_port(io));
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context({}, hooks);

  auto [result, view] = connect_with_client(io, context, *hooks, target);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), utils::ProxyError::Kind::ConnectionFailed);
  EXPECT_EQ(view.answer, "");
  EXPECT_EQ(hooks->ops(), (std::vector{HookOp::SessionStarted, HookOp::SessionCompleted}));
  auto expected = tunnel_completion(target, core::ResponseSslInfo{true, core::SslInterceptReason::DomainNotEnabled,
                                                                  "127.0.0.1", "127.0.0.1",
                                                                  core::SslClientScope::Local});
  expected.server_addr = target;
  expected.error = true;
  expected.error_msg = result.error().to_string();
  EXPECT_EQ(*hooks->find(HookOp::SessionCompleted)->completion, expected);
}

TEST(ConnectRequestTest, ClientGoneBeforeTheAnswerEndsTheSessionWithTheWriteError) {
  asio::io_context io;
  Origin origin(io, "127.0.0.1");
  const std::string target = fmt::format("127.0.0.1:{}", origin.port());
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context({}, hooks);
  auto [client, engine_side] = utils::make_duplex(io.get_executor());
  client->close();

  auto result = test::run_until_done(io, run_branch(context, std::move(engine_side), target, "", {}));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), utils::ProxyError::Kind::ConnectionFailed);
  EXPECT_TRUE(result.error().to_string().starts_with("Connection failed: 发送 CONNECT 响应失败: "))
      << result.error();
  EXPECT_EQ(hooks->ops(), (std::vector{HookOp::SessionStarted, HookOp::UpstreamTiming, HookOp::ServerConnected,
                                       HookOp::SessionCompleted}));
  const auto completion = *hooks->find(HookOp::SessionCompleted)->completion;
  EXPECT_EQ(completion.error, true);
  EXPECT_EQ(completion.error_msg, result.error().to_string());
  EXPECT_EQ(completion.status_code, std::nullopt);
}

TEST(ConnectRequestTest, MalformedTargetEndsWithTheParserErrorBeforeAnyReport) {
  struct Case {
    const char* target;
    const char* error;
  };
  const Case cases[] = {
      {"example.test", "Invalid HTTP request: Invalid CONNECT target 'example.test': missing port"},
      {"example.test:https",
       "Invalid HTTP request: Invalid CONNECT target 'example.test:https': port must be a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    asio::io_context io;
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context({}, hooks);
    auto [result, view] = connect_with_client(io, context, *hooks, c.target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(view.answer, "");
    EXPECT_EQ(hooks->count(), 0u);
  }
}

TEST(ConnectRequestTest, ClientOnAnotherMachineMayNotReachLocalDestinations) {
  struct Case {
    const char* name;
    bool bypassed;
    const char* client_ip;
    bool local_allowed;
    bool refused;
  };
  const Case cases[] = {
      {"tunnel way, LAN client", false, "192.168.1.20", false, true},
      {"bypass way, LAN client", true, "192.168.1.20", false, true},
      {"tunnel way, loopback client", false, "127.0.0.1", true, false},
      {"bypass way, loopback client", true, "127.0.0.1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Origin origin(io, "127.0.0.1");
    const std::string target = fmt::format("127.0.0.1:{}", origin.port());
    auto hooks = std::make_shared<RecordingHooks>();
    ClientSetup setup{c.client_ip, false, c.local_allowed};
    if (c.bypassed) setup.bypass = rules::BypassMode::Blacklist{{{rules::DomainPattern::exact("127.0.0.1")}}};
    auto context = make_context(setup, hooks);

    auto [result, view] = connect_with_client(io, context, *hooks, target);

    if (!c.refused) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_TRUE(view.rest && *view.rest);
      EXPECT_EQ(**view.rest, "pong:ping");
      EXPECT_EQ(origin.accepted(), 1);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              fmt::format("Connection failed: destination {} {}", target, kGuardText));
    EXPECT_EQ(origin.accepted(), 0);
    if (c.bypassed) {
      // The transparent tunnel answers before it connects; then the client sees the close.
      EXPECT_EQ(view.answer, transparent::kConnectEstablished);
      EXPECT_EQ(hooks->count(), 0u);
    } else {
      EXPECT_EQ(view.answer, "");
      EXPECT_EQ(hooks->ops(), (std::vector{HookOp::SessionStarted, HookOp::SessionCompleted}));
      EXPECT_EQ(hooks->find(HookOp::SessionCompleted)->completion->error_msg, result.error().to_string());
    }
  }
}

// The first head read by the stack decides: CONNECT (any letter case) takes
// the branch, with the bytes behind the head carried into the tunnel.
TEST(ConnectRequestTest, StackServesConnectFromTheFirstHead) {
  struct Case {
    const char* name;
    std::string head;  // "{}" stands for the origin's port
    bool tunnelled;
    const char* error;  // when not tunnelled
  };
  const Case cases[] = {
      {"CONNECT with bytes behind the head", "CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\nearly:",
       true, nullptr},
      {"lower-case method", "connect 127.0.0.1:{} HTTP/1.1\r\n\r\n", true, nullptr},
      {"CONNECT without port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", false,
       "Invalid HTTP request: Invalid CONNECT target '127.0.0.1': missing port"},
      {"head the reader refuses", "CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false,
       "Invalid HTTP request: Multiple Host headers"},
  };
  DefaultProtocolStack stack;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Origin origin(io, "127.0.0.1");
    const std::string port = std::to_string(origin.port());
    std::string head = c.head;
    for (auto at = head.find("{}"); at != std::string::npos; at = head.find("{}")) head.replace(at, 2, port);
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context({}, hooks);
    auto [client, engine_side] = utils::make_duplex(io.get_executor());
    context.connection.stream = std::move(engine_side);

    auto both = [](DefaultProtocolStack& s, core::ProxyContext& ctx, EngineStream& peer, const RecordingHooks& h,
                   std::string first) -> Awaitable<std::tuple<Result<CompletedSessions>, ClientView>> {
      co_return co_await (s.serve_http1(ctx) && play_client(peer, h, std::move(first)));
    };
    auto [result, view] = test::run_until_done(io, both(stack, context, *client, *hooks, head));

    EXPECT_FALSE(context.connection.stream.has_value());
    if (c.tunnelled) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->size(), 1u);
      ASSERT_TRUE(view.rest && *view.rest);
      const std::string behind = head.substr(head.find("\r\n\r\n") + 4);
      EXPECT_EQ(**view.rest, "pong:" + behind + "ping");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
      // A head the reader refuses is answered 400; a refused target gets nothing.
      if (std::string_view(c.error).starts_with("Invalid HTTP request: Multiple Host")) {
        EXPECT_TRUE(view.answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << view.answer;
      } else {
        EXPECT_EQ(view.answer, "");
      }
      EXPECT_EQ(hooks->count(), 0u);
    }
  }
}

// Interception allowed: the proxy's root made for the test and trusted.
class InterceptedConnectTest : public ::testing::Test {
 protected:
  core::ProxyContext intercepting_context() {
    core::ProxyContext context = make_context({.enable_mitm = true}, hooks);
    folders.home = home.path();
    auto made = crypto::CertificateManager::create(folders, store);
    EXPECT_TRUE(made.has_value()) << made.error();
    if (made) {
      store->trust(made->root_ca_pem());
      context.connection.cert_manager = std::make_shared<const crypto::CertificateManager>(std::move(*made));
    }
    if (!forward_rules.empty()) context.routing.forward_engine = std::make_shared<rules::ForwardEngine>(forward_rules);
    return context;
  }

  // The client reads the answer and sends `request` behind it (and
  // half-closes when `closes`). With `then` empty it reads to the end;
  // otherwise it reads until `expected` bytes came, sends `then`, half-closes
  // and reads to the end.
  Outcome through_tunnel(std::string target, std::string request, std::size_t expected = 0, std::string then = "",
                         bool closes = false) {
    core::ProxyContext context = intercepting_context();
    auto [client, engine_side] = utils::make_duplex(io.get_executor());
    auto play = [](EngineStream& peer, std::string sent, std::size_t wanted, std::string last,
                   bool half_close) -> Awaitable<ClientView> {
      ClientView view;
      std::uint8_t buf[4096];
      while (view.answer.size() < transparent::kConnectEstablished.size()) {
        auto n = co_await peer.read_some({buf, transparent::kConnectEstablished.size() - view.answer.size()});
        if (!n || *n == 0) co_return view;
        view.answer.append(reinterpret_cast<const char*>(buf), *n);
      }
      if (!sent.empty()) (void)co_await peer.write_all(std::string_view(sent));
      if (half_close) (void)co_await peer.shutdown_write();
      std::string early;
      while (!last.empty() && early.size() < wanted) {
        auto n = co_await peer.read_some(buf);
        if (!n || *n == 0) break;
        early.append(reinterpret_cast<const char*>(buf), *n);
      }
      if (!last.empty()) {
        (void)co_await peer.write_all(std::string_view(last));
        (void)co_await peer.shutdown_write();
      }
      auto rest = co_await test::read_to_end(peer);
      if (rest) rest->insert(0, early);
      view.rest = std::move(rest);
      co_return view;
    };
    auto both = [&]() -> Awaitable<std::tuple<Result<CompletedSessions>, ClientView>> {
      co_return co_await (run_branch(context, std::move(engine_side), target, "", {}) &&
                          play(*client, std::move(request), expected, std::move(then), closes));
    };
    auto [result, view] = test::run_until_done(io, both());
    return Outcome{std::move(result), std::move(view)};
  }

  std::size_t tls_reports() const {
    return hooks->count(HookOp::MitmCertReady) + hooks->count(HookOp::TlsHandshakeStart) +
           hooks->count(HookOp::TlsHandshakeFailed) + hooks->count(HookOp::TlsHandshakeComplete);
  }

  asio::io_context io;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  crypto::testing::TempDir home;
  crypto::testing::FakeFolders folders;
  std::shared_ptr<testing_support::FakeTrustStore> store = std::make_shared<testing_support::FakeTrustStore>();
  std::vector<rules::ForwardRuleConfig> forward_rules;
};

// curl -p and a browser's ws:// through its proxy send plain HTTP after the
// answer: each request is an http one under the CONNECT session, the rules
// for http requests apply to it, and no handshake is attempted or reported.
TEST_F(InterceptedConnectTest, PlainHttpInsideTheTunnelIsServedAsHttpRequestsOfTheConnectSession) {
  forward_rules.push_back(testing_support::read<rules::ForwardRuleConfig>(
      R"({"id":"r","description":"d","enabled":true,)"
      R"("match":{"domain":{"type":"exact","value":"127.0.0.1"},"originProtocol":"http"},)"
      R"("actions":[{"type":"modify_request","operations":[{"type":"set_request_headers",)"
      R"("entries":[{"key":"X-Rule","value":"on"}]}]}]})"));
  test::OriginServer origin;
  origin.add_fixed("/json", test::FixedResponse{200, "OK", {{"Content-Type", "application/json"}}, "{\"ok\":true}"});
  const std::string target = fmt::format("127.0.0.1:{}", origin.port());
  const std::string get = "GET /json HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";

  auto [result, view] = through_tunnel(target, get);

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(view.answer, transparent::kConnectEstablished);
  ASSERT_TRUE(view.rest && *view.rest) << (view.rest ? view.rest->error().to_string() : "no answer");
  EXPECT_TRUE(view.rest->value().starts_with("HTTP/1.1 200 OK\r\n")) << view.rest->value();
  EXPECT_TRUE(view.rest->value().ends_with("\r\n\r\n{\"ok\":true}")) << view.rest->value();
  const auto heads = origin.request_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /json HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("\r\nX-Rule: on\r\n"), std::string::npos) << heads[0];

  EXPECT_EQ(tls_reports(), 0u);
  EXPECT_EQ(hooks->count(HookOp::RulesMatched), 1u);
  const auto tunnel = hooks->find(HookOp::SessionStarted, 1);
  const auto request = hooks->find(HookOp::SessionStarted, 2);
  ASSERT_TRUE(tunnel && request);
  EXPECT_EQ(tunnel->session->phase, core::SessionPhase::ConnectTunnel);
  EXPECT_EQ(*request->session,
            (core::SessionStartInfo{"conn-1", "HTTP", tunnel->id, target, "GET",
                                    "http://" + target + "/json", std::nullopt, core::SessionPhase::HttpRequest}));
  ASSERT_EQ(result->size(), 1u);
  const auto completed = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->id, request->id);
  EXPECT_EQ(completed->completion->status_code, std::optional<std::uint16_t>(200));
  EXPECT_EQ(completed->completion->url, "http://" + target + "/json");
  EXPECT_EQ(completed->completion->parent_session_id, tunnel->id);
  EXPECT_EQ(completed->completion->error, std::optional<bool>(false));
}

TEST_F(InterceptedConnectTest, AWebSocketInsideThePlainTunnelIsRelayedAndRecordedAsItsSwitch) {
  test::WebSocketEchoOrigin origin;
  const std::string target = fmt::format("127.0.0.1:{}", origin.port());
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: " + target +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const std::string switched =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  const std::string echo = test::unmasked_frame(0x1, "hello");
  const std::string closing = test::unmasked_frame(0x8, "\x03\xe8");

  // The first frame rides behind the handshake, as a page's script sends it.
  auto [result, view] = through_tunnel(target, upgrade + test::masked_frame(0x1, "hello"),
                                       switched.size() + echo.size(), test::masked_frame(0x8, "\x03\xe8"));

  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(view.rest && *view.rest) << (view.rest ? view.rest->error().to_string() : "no answer");
  EXPECT_EQ(view.rest->value(), switched + echo + closing);
  ASSERT_EQ(origin.handshakes().size(), 1u);
  EXPECT_TRUE(origin.handshakes()[0].starts_with("GET /ws HTTP/1.1\r\n")) << origin.handshakes()[0];

  EXPECT_EQ(tls_reports(), 0u);
  const auto request = hooks->find(HookOp::SessionStarted, 2);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->session->url, "http://" + target + "/ws");
  const auto completed = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->id, request->id);
  EXPECT_EQ(completed->completion->status_code, std::optional<std::uint16_t>(101));
  EXPECT_EQ(completed->completion->url, "http://" + target + "/ws");
  EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
}

// A tunnel that carried no request records itself: what its first bytes were
// decides whether it says anything of TLS.
TEST_F(InterceptedConnectTest, ATunnelWithoutARequestIsRecordedByWhatItsClientSent) {
  struct Case {
    const char* name;
    std::string sent;
    bool tls;  // taken for TLS: the handshake is tried and its failure reported
    const char* error;
  };
  const Case cases[] = {
      {"a head the reader refuses", "GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false,
       "Invalid HTTP request: Multiple Host headers"},
      {"closed at once", "", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks = std::make_shared<RecordingHooks>();
    const std::string target = "127.0.0.1:9";

    auto [result, view] = through_tunnel(target, c.sent, 0, "", c.tls);

    ASSERT_FALSE(result);
    EXPECT_EQ(view.answer, transparent::kConnectEstablished);
    EXPECT_EQ(hooks->count(HookOp::SessionStarted), 1u);
    const auto completed = hooks->find(HookOp::SessionCompleted);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->completion->error, std::optional<bool>(true));
    if (c.tls) {
      EXPECT_EQ(hooks->count(HookOp::TlsHandshakeFailed), 1u);
      EXPECT_EQ(completed->completion->url, "https://" + target);
      continue;
    }
    EXPECT_EQ(tls_reports(), 0u);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(completed->completion->error_msg, std::optional<std::string>(c.error));
    EXPECT_EQ(completed->completion->url, "http://" + target);
    EXPECT_EQ(completed->completion->status_code, std::optional<std::uint16_t>(200));
  }
}

TEST(ConnectReplyTest, FailuresNameTheirStep) {
  using Convert = utils::Result<void> (*)(utils::Result<void>);
  struct Case {
    Convert convert;
    utils::ProxyError error;
    const char* display;
  };
  const Case cases[] = {
      {connect_reply_send_error, utils::ProxyError::io("broken pipe"),
       "Connection failed: 发送 CONNECT 响应失败: broken pipe"},
      {connect_reply_flush_error, utils::ProxyError::io("connection reset"),
       "Connection failed: 刷新 CONNECT 响应失败: connection reset"},
      // Not an I/O error: its whole display text is the description.
      {connect_reply_send_error, utils::ProxyError::tls_handshake_failed("alert"),
       "Connection failed: 发送 CONNECT 响应失败: TLS handshake failed: alert"},
  };
  for (const Case& c : cases) {
    auto r = c.convert(utils::fail(c.error));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), utils::ProxyError::Kind::ConnectionFailed);
    EXPECT_EQ(r.error().to_string(), c.display);
  }
  EXPECT_TRUE(connect_reply_send_error({}));
  EXPECT_TRUE(connect_reply_flush_error({}));
}

}  // namespace
}  // namespace vantrel::protocols::http1
