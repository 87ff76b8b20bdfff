// The ClientHello look-ahead: the name it yields, every way it falls back to
// the CONNECT host, the one time limit, a ClientHello that arrives in pieces,
// and that nothing is consumed for the handshake that follows.
#include "protocols/engines/http1/client_hello.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/client_hello_bytes.hpp"
#include "support/log_capture.hpp"
#include "utils/stream.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::client_hello;
using test::run_until_done;

constexpr std::string_view kTarget = "vantrel_protocols::engines::http1::engine";
constexpr std::string_view kSniTarget = "vantrel_core::utils::sni";

asio::awaitable<void> write_later(std::shared_ptr<utils::EngineStream> out, std::string bytes,
                                  std::chrono::milliseconds delay, bool close) {
  asio::steady_timer timer(out->get_executor(), delay);
  co_await timer.async_wait(asio::use_awaitable);
  if (!bytes.empty()) (void)co_await out->write_all(bytes);
  if (close) (void)co_await out->shutdown_write();
}

// Everything the engine side holds after the look-ahead, read to its end.
asio::awaitable<std::string> drain(utils::EngineStream& in) {
  std::string got;
  std::uint8_t buf[8192];
  for (;;) {
    auto n = co_await in.read_some(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return got;
}

struct Outcome {
  std::string name;
  bool plain = false;
  std::chrono::steady_clock::duration took{};
  std::vector<std::string> logs;
  std::string left;  // the bytes still there for the handshake
};

// The client end writes `first` at once and `second` after `delay` (then
// half-closes when asked); the engine end looks ahead for CONNECT host
// "Connect.Host".
struct Plan {
  std::string first;
  std::string second;
  std::chrono::milliseconds delay{0};
  bool close = true;
};

Outcome look_ahead(asio::io_context& io, utils::EngineStream& engine_side, std::shared_ptr<utils::EngineStream> client,
                   const Plan& plan) {
  testing_support::LogCapture logs("vantrel_protocols=debug,vantrel_core=debug");
  if (!plan.first.empty()) {
    auto sent = run_until_done(io, client->write_all(plan.first));
    EXPECT_TRUE(sent) << sent.error();
  }
  if (plan.delay.count() != 0 || plan.close) {
    asio::co_spawn(io, write_later(client, plan.second, plan.delay, plan.close), asio::detached);
  }
  Outcome out;
  const auto start = std::chrono::steady_clock::now();
  const ClientHelloLook look = run_until_done(io, wait_for_client_hello_sni(engine_side, "Connect.Host", "conn-3"));
  out.name = look.server_name;
  out.plain = look.plain;
  out.took = std::chrono::steady_clock::now() - start;
  // The engine's lines and the peek's, in the order they were written.
  for (const std::string& line : logs.lines()) {
    for (const std::string_view target : {kTarget, kSniTarget}) {
      const std::string prefix = " " + std::string(target) + ": ";
      if (const auto at = line.find(prefix); at != std::string::npos) out.logs.push_back(line.substr(at + prefix.size()));
    }
  }
  if (plan.close) out.left = run_until_done(io, drain(engine_side));
  return out;
}

using Pair = std::pair<utils::BoxedStream, std::shared_ptr<utils::EngineStream>>;
Pair duplex(asio::io_context& io) {
  auto [engine_side, client] = utils::make_duplex(io.get_executor());
  return {std::move(engine_side), std::shared_ptr<utils::EngineStream>(std::move(client))};
}
Pair tcp(asio::io_context& io) {
  auto [client, server] = test::tcp_pair(io);
  return {utils::make_tcp_stream(std::move(server)),
          std::shared_ptr<utils::EngineStream>(utils::make_tcp_stream(std::move(client)))};
}

const std::string kFallbackError = "[conn-3][MITM] 读取 ClientHello SNI 失败，回退 CONNECT host | connect_host=Connect.Host error=";

TEST(ClientHelloTest, NameOrConnectHostByWhatTheClientSent) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
    std::string log;  // the engine's last line; none when empty
    // A stream that cannot wait for more bytes than it holds cannot tell a
    // peer that ended inside its record from a slow one either.
    bool needs_socket = false;
    // The bytes are no TLS record: the caller serves them as plain HTTP.
    bool plain = false;
  };
  const std::string hello = client_hello("www.Example.TEST");
  const Case cases[] = {
      {"upper-case name lowered", hello, "www.example.test", "SNI extracted: www.Example.TEST"},
      {"white space around the name trimmed", client_hello(" Api.Test "), "api.test", "SNI extracted:  Api.Test "},
      {"control character in the name", client_hello(" Api.Test\t"), "Connect.Host",
       kFallbackError + "TLS handshake failed: Invalid SNI hostname: control character at index 9"},
      {"blank name", client_hello("  "), "Connect.Host", "SNI extracted:   "},
      {"no server name", client_hello(std::nullopt), "Connect.Host", "No SNI found in ClientHello"},
      // Told apart by the first byte alone, however little of the head came.
      {"plain HTTP inside the tunnel", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "Connect.Host", "", false, true},
      {"one byte of plain HTTP", "G", "Connect.Host", "", false, true},
      {"closed at once", "", "Connect.Host", kFallbackError + "TLS handshake failed: ClientHello too short"},
      {"closed inside the record", hello.substr(0, 60), "Connect.Host",
       kFallbackError + "TLS handshake failed: Incomplete ClientHello", true},
      {"record larger than the look-ahead", client_hello("big.test", 6000), "Connect.Host",
       kFallbackError + "TLS handshake failed: Incomplete ClientHello"},
  };
  for (auto make : {duplex, tcp}) {
    for (const Case& c : cases) {
      if (c.needs_socket && make == duplex) continue;
      SCOPED_TRACE(c.name);
      asio::io_context io;
      auto [engine_side, client] = make(io);
      const Outcome out = look_ahead(io, *engine_side, client, {.first = c.bytes});
      EXPECT_EQ(out.name, c.expected);
      EXPECT_EQ(out.plain, c.plain);
      if (c.log.empty()) {
        EXPECT_TRUE(out.logs.empty()) << out.logs.front();
      } else {
        ASSERT_FALSE(out.logs.empty());
        EXPECT_EQ(out.logs.back(), c.log);
      }
      EXPECT_EQ(out.left, c.bytes) << "the look-ahead consumed bytes";
      EXPECT_LT(out.took, 700ms) << "an answer the bytes gave must not wait for the time limit";
    }
  }
}

TEST(ClientHelloTest, ClientHelloInTwoSegmentsIsReadWhole) {
  const std::string hello = client_hello("Split.Example");
  for (auto make : {duplex, tcp}) {
    for (const std::size_t cut : {std::size_t{3}, std::size_t{5}, std::size_t{80}}) {
      SCOPED_TRACE(cut);
      asio::io_context io;
      auto [engine_side, client] = make(io);
      // The first look sees only the first segment: the second comes later.
      const Outcome out = look_ahead(io, *engine_side, client,
                                     {.first = hello.substr(0, cut), .second = hello.substr(cut), .delay = 40ms});
      EXPECT_EQ(out.name, "split.example");
      EXPECT_EQ(out.left, hello);
    }
  }
}

TEST(ClientHelloTest, AFirstSegmentShorterThanTheRecordHeaderWaitsForTheAnnouncedLength) {
  // Three segments: part of the record header, then part of the record, then
  // the rest. What the header announces is waited for, not the header alone.
  const std::string hello = client_hello("Short.Example");
  for (auto make : {duplex, tcp}) {
    asio::io_context io;
    auto [engine_side, client] = make(io);
    asio::co_spawn(io, write_later(client, hello.substr(3, 77), 30ms, false), asio::detached);
    const Outcome out = look_ahead(io, *engine_side, client,
                                   {.first = hello.substr(0, 3), .second = hello.substr(80), .delay = 120ms});
    EXPECT_EQ(out.name, "short.example");
    EXPECT_EQ(out.left, hello);
  }
}

// The first segment arrives while nothing looks at the socket, as on a busy
// proxy: the readiness it caused is still to be told when the look-ahead
// waits for the rest, and must not pass for the rest having come. Both the
// peek of TLS opened on the proxy port and the wait inside CONNECT.
TEST(ClientHelloTest, AReadinessLeftFromTheFirstSegmentIsNotTakenForTheRest) {
  const std::string hello = client_hello("Early.Example");
  for (const std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{40}}) {
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "first segment " << cut << (direct ? ", direct" : ", CONNECT"));
      asio::io_context io;
      auto [client, server] = test::tcp_pair(io);
      boost::system::error_code ec;
      asio::write(client, asio::buffer(hello.data(), cut), ec);
      ASSERT_FALSE(ec) << ec.message();
      utils::BoxedStream engine_side = utils::make_tcp_stream(std::move(server));
      auto writer = std::shared_ptr<utils::EngineStream>(utils::make_tcp_stream(std::move(client)));
      asio::co_spawn(io, write_later(writer, hello.substr(cut), 150ms, false), asio::detached);
      std::string name;
      if (direct) {
        engine_side->expires_after(5s);
        auto peeked = run_until_done(io, peek_client_hello_sni(*engine_side));
        ASSERT_TRUE(peeked) << peeked.error();
        ASSERT_TRUE(peeked->has_value());
        name = **peeked;
      } else {
        name = run_until_done(io, wait_for_client_hello_sni(*engine_side, "Connect.Host", "conn-3")).server_name;
      }
      EXPECT_EQ(utils::ascii_lowercase(name), "early.example");
    }
  }
}

TEST(ClientHelloTest, SilentClientFallsBackAtTheTimeLimitAndItsHelloStaysForTheHandshake) {
  for (auto make : {duplex, tcp}) {
    const std::string hello = client_hello("late.test");
    // Part of a record, then nothing: the wait for the rest counts against
    // the same limit as the first wait.
    for (const std::string& first : {std::string(), hello.substr(0, 40)}) {
      SCOPED_TRACE(first.size());
      asio::io_context run;
      auto [engine, peer] = make(run);
      const Outcome out = look_ahead(run, *engine, peer, {.first = first, .close = false});
      EXPECT_EQ(out.name, "Connect.Host");
      EXPECT_FALSE(out.plain) << "a silent client is still taken for TLS";
      EXPECT_GE(out.took, 790ms);
      EXPECT_LT(out.took, 3s);
      ASSERT_FALSE(out.logs.empty());
      EXPECT_EQ(out.logs.back(),
                "[conn-3][MITM] 等待 ClientHello SNI 超时，回退 CONNECT host | connect_host=Connect.Host");
      // The hello that arrives afterwards is all there, the early bytes first.
      ASSERT_TRUE(run_until_done(run, peer->write_all(hello.substr(first.size()))));
      ASSERT_TRUE(run_until_done(run, peer->shutdown_write()));
      EXPECT_EQ(run_until_done(run, drain(*engine)), hello);
    }
  }
}

}  // namespace
}  // namespace vantrel::protocols::http1
