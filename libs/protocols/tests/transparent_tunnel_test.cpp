#include "protocols/engines/transparent/engine.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/downstream.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/stream_reading.hpp"

namespace vantrel::protocols::transparent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using rules::BypassMode;
using rules::BypassState;
using rules::DomainPattern;
using utils::Awaitable;
using utils::EngineStream;
using utils::Result;
using test::LoopbackServer;

constexpr std::string_view kTarget = "vantrel_protocols::engines::transparent::engine";

// Reads a raw socket to its end, then answers `prefix` + what it read and
// closes: the answer shows which server the bytes reached.
LoopbackServer::Handler answering_server(std::string prefix, std::shared_ptr<std::atomic<int>> accepted,
                                         bool proxy) {
  return [prefix = std::move(prefix), accepted = std::move(accepted), proxy](tcp::socket s) -> asio::awaitable<void> {
    ++*accepted;
    bool head_pending = proxy;
    std::string got;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got.append(buf, n);
      if (ec) break;
      // An HTTP proxy answers its CONNECT head first, then carries the tunnel.
      if (head_pending && got.find("\r\n\r\n") != std::string::npos) {
        const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        got.erase(0, got.find("\r\n\r\n") + 4);
        head_pending = false;
      }
    }
    const std::string answer = prefix + got;
    co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  };
}

struct Server {
  explicit Server(std::string prefix, bool proxy = false)
      : server(answering_server(std::move(prefix), accepted, proxy)) {}
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  LoopbackServer server;
};

using test::read_to_end;

// The client after its CONNECT: the answer, then "ping" and a half-close, then
// whatever comes back.
struct ClientView {
  std::string answer;
  Result<std::string> rest;
};

Awaitable<ClientView> connect_client(EngineStream& client) {
  ClientView view;
  view.answer.resize(kConnectEstablished.size());
  auto head = co_await client.read_exact({reinterpret_cast<std::uint8_t*>(view.answer.data()), view.answer.size()});
  if (!head) {
    view.rest = utils::fail(std::move(head).error());
    co_return view;
  }
  (void)co_await client.write_all(std::string_view("ping"));
  (void)co_await client.shutdown_write();
  view.rest = co_await read_to_end(client);
  co_return view;
}

struct Modes {
  std::shared_ptr<BypassState> bypass;
  std::shared_ptr<BypassState> downstream;
};

// The engine's part: the call, then the end of the client's connection,
// whatever the result.
Awaitable<Result<bool>> engine_call(std::string target, EngineStream& engine_side, Modes modes,
                                    net::DownstreamHandle downstream) {
  const rules::DnsConfigs dns;
  auto result = co_await transparent_connect_tunnel(target, "conn-1", downstream, engine_side, *modes.bypass,
                                                    *modes.downstream, dns, net::DestinationPolicy::AllowLocal);
  engine_side.close();
  co_return result;
}

Awaitable<std::tuple<Result<bool>, ClientView>> tunnel_with_client(std::string target, EngineStream& engine_side,
                                                                  EngineStream& client, Modes modes,
                                                                  net::DownstreamHandle downstream) {
  co_return co_await (engine_call(std::move(target), engine_side, std::move(modes), std::move(downstream)) &&
                      connect_client(client));
}

Awaitable<Result<bool>> tunnel_alone(std::string target, EngineStream& engine_side, Modes modes) {
  const rules::DnsConfigs dns;
  const net::DownstreamHandle none;
  co_return co_await transparent_connect_tunnel(target, "conn-1", none, engine_side, *modes.bypass, *modes.downstream,
                                                dns, net::DestinationPolicy::AllowLocal);
}

BypassMode blacklist(std::string host) { return BypassMode::Blacklist{{{DomainPattern::exact(std::move(host))}}}; }
BypassMode whitelist(std::string host) { return BypassMode::Whitelist{{{DomainPattern::exact(std::move(host))}}}; }

Modes modes(BypassMode bypass, BypassMode downstream = BypassMode::Disabled{}) {
  return {BypassState::make(std::move(bypass)), BypassState::make(std::move(downstream))};
}

struct ClientConnection {
  explicit ClientConnection(asio::io_context& io) {
    auto [c, s] = test::tcp_pair(io);
    client = utils::make_tcp_stream(std::move(c));
    engine_side = utils::make_tcp_stream(std::move(s));
  }
  utils::BoxedStream client;
  utils::BoxedStream engine_side;
};

TEST(TransparentTunnelTest, BypassedHostGetsTheAnswerAndAnUntouchedTunnel) {
  Server origin("pong:");
  testing_support::LogCapture logs("vantrel_protocols=info");
  asio::io_context io;
  ClientConnection conn(io);
  const std::string target = fmt::format("127.0.0.1:{}", origin.server.port());
  auto [result, view] = test::run_until_done(
      io, tunnel_with_client(target, *conn.engine_side, *conn.client, modes(blacklist("127.0.0.1")), nullptr));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(view.answer, "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_EQ(view.answer.size(), 39u);
  ASSERT_TRUE(view.rest) << view.rest.error();
  EXPECT_EQ(*view.rest, "pong:ping");
  EXPECT_EQ(logs.messages(kTarget),
            (std::vector<std::string>{
                "Connection conn-1: Domain 127.0.0.1 is in bypass list, using transparent tunnel for CONNECT",
                "Connection conn-1: Transparent tunnel closed (4 bytes sent, 9 bytes received)"}));
}

TEST(TransparentTunnelTest, HostNotBypassedOrTargetMalformedWritesNothing) {
  Server origin("pong:");
  const std::string good = fmt::format("127.0.0.1:{}", origin.server.port());
  struct Case {
    const char* name;
    std::string target;
    BypassMode bypass;
    const char* error;  // null: the result is false
  };
  const Case cases[] = {
      {"bypass disabled", good, BypassMode::Disabled{}, nullptr},
      {"blacklist names another host", good, blacklist("example.test"), nullptr},
      {"whitelist names the host", good, whitelist("127.0.0.1"), nullptr},
      {"no port", "127.0.0.1", blacklist("127.0.0.1"),
       "Invalid HTTP request: Invalid CONNECT target '127.0.0.1': missing port"},
      {"port not a number", "127.0.0.1:https", blacklist("127.0.0.1"),
       "Invalid HTTP request: Invalid CONNECT target '127.0.0.1:https': port must be a number"},
      {"unclosed IPv6 bracket", "[::1:443", blacklist("::1"),
       "Invalid HTTP request: Invalid IPv6 address format '[::1:443'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ClientConnection conn(io);
    const auto result = test::run_until_done(io, tunnel_alone(c.target, *conn.engine_side, modes(c.bypass)));
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_FALSE(*result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
    }
    // The client sees the end of the stream with no byte before it.
    conn.engine_side->close();
    const auto seen = test::run_until_done(io, read_to_end(*conn.client));
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, "");
  }
  EXPECT_EQ(origin.accepted->load(), 0);
}

Awaitable<Result<void>> connect_directly(std::string target) {
  const rules::DnsConfigs dns;
  auto direct = co_await net::connect_target({std::chrono::seconds(30), std::chrono::seconds(10)}, target, nullptr,
                                             &dns, net::DestinationPolicy::AllowLocal);
  if (!direct) co_return utils::fail(std::move(direct).error());
  co_return Result<void>{};
}

TEST(TransparentTunnelTest, UnreachableDestinationAfterTheAnswerReturnsTheConnectError) {
  asio::io_context io;
  std::uint16_t closed_port = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_port = probe.local_endpoint().port();
  }
  const std::string target = fmt::format("127.0.0.1:{}", closed_port);
  ClientConnection conn(io);
  auto [result, view] = test::run_until_done(
      io, tunnel_with_client(target, *conn.engine_side, *conn.client, modes(blacklist("127.0.0.1")), nullptr));
  EXPECT_EQ(view.answer, kConnectEstablished);
  ASSERT_FALSE(result);
  // The connector's own error, unchanged.
  const auto direct = test::run_until_done(io, connect_directly(target));
  ASSERT_FALSE(direct);
  EXPECT_EQ(result.error(), direct.error());
}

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

TEST(TransparentTunnelTest, DownstreamSelectionDecidesTheRoute) {
  Server origin("pong:");
  Server proxy("proxy:", true);
  const std::string target = fmt::format("127.0.0.1:{}", origin.server.port());
  struct Case {
    const char* name;
    BypassMode downstream_mode;
    bool with_proxy;
    const char* expected;
  };
  const Case cases[] = {
      {"selection disabled: every host", BypassMode::Disabled{}, true, "proxy:ping"},
      {"whitelist names the host", whitelist("127.0.0.1"), true, "proxy:ping"},
      {"whitelist names another host", whitelist("example.test"), true, "pong:ping"},
      {"blacklist names the host", blacklist("127.0.0.1"), true, "pong:ping"},
      {"no downstream proxy", BypassMode::Disabled{}, false, "pong:ping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ClientConnection conn(io);
    auto [result, view] = test::run_until_done(
        io, tunnel_with_client(target, *conn.engine_side, *conn.client,
                               modes(blacklist("127.0.0.1"), c.downstream_mode),
                               c.with_proxy ? http_proxy(proxy.server.port()) : nullptr));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
    ASSERT_TRUE(view.rest) << view.rest.error();
    EXPECT_EQ(*view.rest, c.expected);
  }
  EXPECT_EQ(proxy.accepted->load(), 2);
  EXPECT_EQ(origin.accepted->load(), 3);
}

}  // namespace
}  // namespace vantrel::protocols::transparent
