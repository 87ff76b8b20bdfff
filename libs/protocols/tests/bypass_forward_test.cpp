// Bypassed plain-HTTP forwarding: each request and its one response relayed
// by their framing over a fresh destination connection, so a kept-alive
// client connection carries request after request to the right host; the
// keep-alive answer; close-delimited and interim responses; an upgrade that
// leaves HTTP; the downstream proxy choice; failures that write nothing.
#include "protocols/engines/http1/bypass_forward.hpp"
#include "protocols/exchange/destination.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/downstream.hpp"
#include "rules/bypass.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/origin_server.hpp"
#include "support/stream_reading.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using test::LoopbackServer;
using test::run_until_done;
using utils::Awaitable;
using utils::EngineStream;
using utils::Result;

core::RoutingContext routing(net::DownstreamHandle downstream = nullptr,
                             rules::BypassMode downstream_mode = rules::BypassMode::Disabled{}) {
  core::RoutingContext r;
  r.downstream_proxy = std::move(downstream);
  r.downstream_mode = rules::BypassState::make(std::move(downstream_mode));
  return r;
}

// The engine's side of one client connection: request heads read from the
// connection's one buffer and each forwarded, until a forward says the
// connection is done (or fails). The client's end then sees its close.
struct EngineRun {
  std::vector<bool> kept;  // each forward's answer
  std::optional<utils::ProxyError> error;
};

Awaitable<EngineRun> serve_bypassed(EngineStream& engine_side, core::RoutingContext routing, std::size_t requests) {
  EngineRun run;
  ReadBuffer buffer;
  for (std::size_t i = 0; i < requests; ++i) {
    auto request = co_await read_http1_request_head(engine_side, buffer);
    if (!request) {
      run.error = std::move(request).error();
      break;
    }
    auto destination = exchange::parse_destination(request->target, find_header(*request, "host"));
    if (!destination) {
      run.error = std::move(destination).error();
      break;
    }
    auto forwarded = co_await transparent_http_forward(engine_side, buffer, *request, *destination, "conn-1", routing);
    if (!forwarded) {
      run.error = std::move(forwarded).error();
      break;
    }
    run.kept.push_back(*forwarded);
    if (!*forwarded) break;
  }
  engine_side.close();
  co_return run;
}

// Writes each piece in turn and half-closes (what an upgraded connection
// needs to end), then reads the client's end to its close.
Awaitable<Result<std::string>> client_side(EngineStream& client, std::vector<std::string> pieces) {
  for (const std::string& piece : pieces) {
    auto written = co_await client.write_all(piece);
    if (!written) co_return utils::fail(std::move(written).error());
  }
  auto closed = co_await client.shutdown_write();
  if (!closed) co_return utils::fail(std::move(closed).error());
  co_return co_await test::read_to_end(client);
}

struct Exchange {
  EngineRun engine;
  Result<std::string> client_saw;
};

Awaitable<Exchange> both_sides(EngineStream& engine_side, EngineStream& client, core::RoutingContext r,
                              std::vector<std::string> pieces, std::size_t requests) {
  auto [engine, saw] = co_await (serve_bypassed(engine_side, std::move(r), requests) &&
                                 client_side(client, std::move(pieces)));
  co_return Exchange{std::move(engine), std::move(saw)};
}

Exchange run_connection(std::vector<std::string> pieces, std::size_t requests, core::RoutingContext r = routing()) {
  asio::io_context io;
  auto [client, engine_side] = utils::make_duplex(io.get_executor());
  return run_until_done(io, both_sides(*engine_side, *client, std::move(r), std::move(pieces), requests));
}

std::string host_of(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

TEST(BypassForwardTest, KeptAliveConnectionCarriesEachRequestWithItsOwnFraming) {
  test::OriginServer origin;
  origin.add_echo("/echo");
  const std::string host = host_of(origin.port());
  testing_support::LogCapture logs("vantrel_protocols=info");
  ::testing::internal::CaptureStdout();
  // One write: a GET, then a POST whose body's start comes with the heads;
  // its end and a chunked upload follow in later writes.
  const std::vector<std::string> pieces = {
      fmt::format("GET http://{0}/echo?q=1 HTTP/1.1\r\nHost: {0}\r\nProxy-Connection: keep-alive\r\n\r\n"
                  "POST /echo HTTP/1.1\r\nHost: {0}\r\nContent-Length: 11\r\n\r\nhello ",
                  host),
      "world",
      fmt::format("PUT /echo HTTP/1.1\r\nHost: {0}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                  "5\r\nabcde\r\n0\r\n\r\n",
                  host),
  };
  Exchange ex = run_connection(pieces, 3);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(ex.engine.error) << *ex.engine.error;
  EXPECT_EQ(ex.engine.kept, (std::vector<bool>{true, true, false}));
  ASSERT_TRUE(ex.client_saw) << ex.client_saw.error();

  // Each request reached the origin on its own connection, as sent.
  const auto heads = origin.request_heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(origin.connection_count(), 3u);
  EXPECT_EQ(heads[0], fmt::format("GET /echo?q=1 HTTP/1.1\r\nHost: {}\r\n\r\n", host));
  EXPECT_TRUE(heads[1].starts_with("POST /echo HTTP/1.1\r\n")) << heads[1];
  EXPECT_TRUE(heads[2].starts_with("PUT /echo HTTP/1.1\r\n")) << heads[2];
  EXPECT_NE(heads[2].find("Transfer-Encoding: chunked\r\n"), std::string::npos) << heads[2];

  // Three whole responses, in order, the echoed bodies whole.
  const std::string& saw = *ex.client_saw;
  const auto first = saw.find(heads[0]);
  const auto second = saw.find(heads[1] + "hello world");
  const auto third = saw.find(heads[2] + "abcde");
  ASSERT_NE(first, std::string::npos) << saw;
  ASSERT_NE(second, std::string::npos) << saw;
  ASSERT_NE(third, std::string::npos) << saw;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_TRUE(saw.ends_with(heads[2] + "abcde")) << saw;

  EXPECT_EQ(out, "Connection conn-1: HTTP bypassed\nConnection conn-1: HTTP bypassed\n"
                 "Connection conn-1: HTTP bypassed\n");
  EXPECT_EQ(logs.messages("vantrel_protocols::engines::http1::helper"),
            (std::vector<std::string>(3, "请求限速配置 None")));
}

TEST(BypassForwardTest, ResponseFramingAndBothSidesDecideWhetherTheConnectionLivesOn) {
  test::OriginServer origin;
  origin.add_fixed("/fixed", {.body = "fixed"});
  origin.add_fixed("/closing", {.headers = {{"Connection", "close"}}, .body = "bye"});
  origin.add_chunked("/chunked", {"ab", "cd"});
  origin.add_close_delimited("/eof", "to the end");
  const std::string host = host_of(origin.port());
  struct Case {
    const char* name;
    std::string request;
    bool kept;
    std::string response;  // what the client receives
  };
  const Case cases[] = {
      {"sized response, HTTP/1.1 request", fmt::format("GET /fixed HTTP/1.1\r\nHost: {}\r\n\r\n", host), true,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfixed"},
      {"chunked response relayed as it came", fmt::format("GET /chunked HTTP/1.1\r\nHost: {}\r\n\r\n", host), true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"},
      {"HEAD: no body awaited", fmt::format("HEAD /fixed HTTP/1.1\r\nHost: {}\r\n\r\n", host), true,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
      {"client asks to close", fmt::format("GET /fixed HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host),
       false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfixed"},
      {"HTTP/1.0 client without keep-alive", fmt::format("GET /fixed HTTP/1.0\r\nHost: {}\r\n\r\n", host), false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfixed"},
      {"destination closes", fmt::format("GET /closing HTTP/1.1\r\nHost: {}\r\n\r\n", host), false,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye"},
      {"body delimited by the close", fmt::format("GET /eof HTTP/1.1\r\nHost: {}\r\n\r\n", host), false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nto the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = run_connection({c.request}, 1);
    ASSERT_FALSE(ex.engine.error) << *ex.engine.error;
    EXPECT_EQ(ex.engine.kept, std::vector<bool>{c.kept});
    ASSERT_TRUE(ex.client_saw) << ex.client_saw.error();
    EXPECT_EQ(*ex.client_saw, c.response);
  }
}

// A destination that reads one request head, answers `reply`, and then, when
// `echo` is set, reads to the end and answers "echo:" and what it read.
LoopbackServer::Handler scripted_origin(std::string reply, bool echo) {
  return [reply = std::move(reply), echo](tcp::socket s) -> asio::awaitable<void> {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      got.append(buf, n);
    }
    got.erase(0, got.find("\r\n\r\n") + 4);
    co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (echo) {
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.append(buf, n);
        if (ec) break;
      }
      const std::string answer = "echo:" + got;
      co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  };
}

TEST(BypassForwardTest, InterimResponsesArePassedOnBeforeTheFinalOne) {
  LoopbackServer origin(scripted_origin(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
      false));
  Exchange ex = run_connection({fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", host_of(origin.port()))}, 1);
  ASSERT_FALSE(ex.engine.error) << *ex.engine.error;
  EXPECT_EQ(ex.engine.kept, std::vector<bool>{true});
  ASSERT_TRUE(ex.client_saw) << ex.client_saw.error();
  EXPECT_EQ(*ex.client_saw,
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST(BypassForwardTest, SwitchedProtocolsJoinsBothSidesEarlyBytesFirst) {
  LoopbackServer origin(scripted_origin(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nserver-first", true));
  const std::string host = host_of(origin.port());
  Exchange ex = run_connection(
      {fmt::format("GET /ws HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nclient-early",
                   host),
       "-later"},
      2);
  ASSERT_FALSE(ex.engine.error) << *ex.engine.error;
  // No second request head is read from the upgraded connection.
  EXPECT_EQ(ex.engine.kept, std::vector<bool>{false});
  ASSERT_TRUE(ex.client_saw) << ex.client_saw.error();
  EXPECT_EQ(*ex.client_saw,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nserver-first"
            "echo:client-early-later");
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

// An HTTP proxy that opens tunnels and answers every request in them itself.
LoopbackServer::Handler answering_proxy(std::shared_ptr<std::atomic<int>> tunnels) {
  return [tunnels](tcp::socket s) -> asio::awaitable<void> {
    std::string got;
    char buf[4096];
    int heads = 0;
    while (heads < 2) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      got.append(buf, n);
      while (heads < 2 && got.find("\r\n\r\n") != std::string::npos) {
        got.erase(0, got.find("\r\n\r\n") + 4);
        const std::string reply = heads == 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                             : "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy";
        if (heads == 0) ++*tunnels;
        co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        ++heads;
      }
    }
  };
}

TEST(BypassForwardTest, DownstreamSelectionDecidesTheRoute) {
  test::OriginServer origin;
  origin.add_fixed("/", {.body = "origin"});
  auto tunnels = std::make_shared<std::atomic<int>>(0);
  LoopbackServer proxy(answering_proxy(tunnels));
  const std::string host = host_of(origin.port());
  const auto exact = [](std::string h) { return std::vector{rules::DomainPattern::exact(std::move(h))}; };
  struct Case {
    const char* name;
    rules::BypassMode mode;
    bool with_proxy;
    const char* body;
  };
  const Case cases[] = {
      {"selection off: every host through the proxy", rules::BypassMode::Disabled{}, true, "proxy"},
      {"whitelist names the host", rules::BypassMode::Whitelist{{exact("127.0.0.1")}}, true, "proxy"},
      {"whitelist names another host", rules::BypassMode::Whitelist{{exact("example.test")}}, true, "origin"},
      {"blacklist names the host", rules::BypassMode::Blacklist{{exact("127.0.0.1")}}, true, "origin"},
      {"no downstream proxy", rules::BypassMode::Disabled{}, false, "origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = run_connection({fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host)}, 1,
                                 routing(c.with_proxy ? http_proxy(proxy.port()) : nullptr, c.mode));
    ASSERT_FALSE(ex.engine.error) << *ex.engine.error;
    ASSERT_TRUE(ex.client_saw) << ex.client_saw.error();
    EXPECT_TRUE(ex.client_saw->ends_with(c.body)) << *ex.client_saw;
  }
  EXPECT_EQ(tunnels->load(), 2);
  EXPECT_EQ(origin.connection_count(), 3u);
}

TEST(BypassForwardTest, BadHostRefusedOrUnreachableDestinationWritesNothing) {
  test::OriginServer origin;
  origin.add_fixed("/", {.body = "origin"});
  std::uint16_t closed_port = 0;
  {
    asio::io_context probe_io;
    tcp::acceptor probe(probe_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_port = probe.local_endpoint().port();
  }
  core::RoutingContext remote_client = routing();
  remote_client.local_destinations_allowed = false;
  struct Case {
    const char* name;
    std::string host;
    core::RoutingContext routing;
    utils::ProxyError::Kind kind;
  };
  const Case cases[] = {
      {"unclosed IPv6 bracket", "[::1", routing(), utils::ProxyError::Kind::InvalidHttpRequest},
      {"nothing listens", host_of(closed_port), routing(), utils::ProxyError::Kind::ConnectionFailed},
      {"IPv6 loopback, nothing listens", fmt::format("[::1]:{}", closed_port), routing(),
       utils::ProxyError::Kind::ConnectionFailed},
      {"a client on another machine may not reach loopback", host_of(origin.port()), remote_client,
       utils::ProxyError::Kind::ConnectionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = run_connection({fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", c.host)}, 1, c.routing);
    ASSERT_TRUE(ex.engine.error);
    EXPECT_EQ(ex.engine.error->kind(), c.kind) << *ex.engine.error;
    EXPECT_TRUE(ex.engine.kept.empty());
    ASSERT_TRUE(ex.client_saw) << ex.client_saw.error();
    EXPECT_EQ(*ex.client_saw, "");
  }
  EXPECT_EQ(origin.connection_count(), 0u);
}

// A destination that reads until its connection ends, then tells so.
LoopbackServer::Handler reading_origin(std::shared_ptr<std::atomic<bool>> ended) {
  return [ended](tcp::socket s) -> asio::awaitable<void> {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    *ended = true;
  };
}

Awaitable<Result<bool>> forward_stalled_upload(EngineStream& client, EngineStream& engine_side, std::uint16_t port,
                                               std::chrono::milliseconds idle_limit) {
  // Three of the ten announced bytes, and then nothing: the client neither
  // sends the rest nor closes.
  auto written = co_await client.write_all(std::string_view(
      fmt::format("POST /upload HTTP/1.1\r\nHost: {}\r\nContent-Length: 10\r\n\r\nabc", host_of(port))));
  if (!written) co_return utils::fail(std::move(written).error());
  ReadBuffer buffer;
  auto request = co_await read_http1_request_head(engine_side, buffer);
  if (!request) co_return utils::fail(std::move(request).error());
  auto destination = exchange::parse_destination(request->target, find_header(*request, "host"));
  if (!destination) co_return utils::fail(std::move(destination).error());
  co_return co_await transparent_http_forward(engine_side, buffer, *request, *destination, "conn-1", routing(),
                                              idle_limit);
}

// Without a limit on the pauses of a request body, a stalled upload holds the
// client's connection and the destination's for ever.
TEST(BypassForwardTest, AStalledRequestBodyEndsAtTheIdleLimitAndLetsTheDestinationGo) {
  using namespace std::chrono_literals;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  LoopbackServer origin(reading_origin(ended));
  asio::io_context io;
  auto [client, engine_side] = utils::make_duplex(io.get_executor());
  const auto began = std::chrono::steady_clock::now();
  auto forwarded = run_until_done(io, forward_stalled_upload(*client, *engine_side, origin.port(), 200ms), 15s);
  ASSERT_FALSE(forwarded) << "the upload was taken as whole";
  EXPECT_TRUE(forwarded.error().is_timeout()) << forwarded.error();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!*ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*ended) << "the destination's connection is still held";
}

// One connection accepted on [::1], its request head read and answered.
Awaitable<std::string> ipv6_origin(tcp::acceptor& acceptor) {
  auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::string();
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [read_ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
    got.append(buf, n);
  }
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6";
  co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  co_return got;
}

Awaitable<std::tuple<std::string, Exchange>> ipv6_exchange(tcp::acceptor& acceptor, EngineStream& engine_side,
                                                          EngineStream& client, std::string host) {
  std::vector<std::string> pieces{fmt::format("GET /v6 HTTP/1.1\r\nHost: {}\r\n\r\n", host)};
  auto [head, ex] =
      co_await (ipv6_origin(acceptor) && both_sides(engine_side, client, routing(), std::move(pieces), 1));
  co_return std::tuple(std::move(head), std::move(ex));
}

TEST(BypassForwardTest, BracketedIpv6HostIsSplitAtItsLastColon) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  acceptor.listen();
  const std::string host = fmt::format("[::1]:{}", acceptor.local_endpoint().port());
  auto [client, engine_side] = utils::make_duplex(io.get_executor());
  auto [head, ex] = run_until_done(io, ipv6_exchange(acceptor, *engine_side, *client, host));
  ASSERT_FALSE(ex.engine.error) << *ex.engine.error;
  EXPECT_EQ(head, fmt::format("GET /v6 HTTP/1.1\r\nHost: {}\r\n\r\n", host));
  ASSERT_TRUE(ex.client_saw) << ex.client_saw.error();
  EXPECT_EQ(*ex.client_saw, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6");
}

}  // namespace
}  // namespace vantrel::protocols::http1
