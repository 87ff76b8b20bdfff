#include "net/tunnel.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_peer.hpp"
#include "support/stream_reading.hpp"
#include "support/test_ca.hpp"
#include "utils/timeout.hpp"
#include "utils/tls_context.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing_support::ScriptedStream;
using utils::Awaitable;
using utils::BoxedStream;
using utils::EngineStream;
using utils::ProxyError;
using utils::Result;

// Bytes that show a reordering or a lost piece: no period near the buffer size.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

using test::read_to_end;

Awaitable<bool> send_and_close(EngineStream& s, std::string data) {
  if (!data.empty()) {
    auto written = co_await s.write_all(data);
    if (!written) co_return false;
  }
  auto closed = co_await s.shutdown_write();
  co_return closed.has_value();
}

// One end of a tunnelled connection: sends and half-closes, and reads what
// comes until the end. `after_end` holds the sending back until the other
// side's end arrived, which proves the half-close passed while this side was open.
Awaitable<Result<std::string>> peer(EngineStream& s, std::string out, bool after_end) {
  if (after_end) {
    auto got = co_await read_to_end(s);
    const bool sent = co_await send_and_close(s, std::move(out));
    if (!sent) co_return utils::fail(ProxyError::internal("send failed"));
    co_return got;
  }
  auto [got, sent] = co_await (read_to_end(s) && send_and_close(s, std::move(out)));
  if (!sent) co_return utils::fail(ProxyError::internal("send failed"));
  co_return got;
}

struct Outcome {
  Result<TunnelCounts> tunnel;
  Result<std::string> client_got;
  Result<std::string> destination_got;
};

Awaitable<Outcome> run_scenario(EngineStream& tunnel_a, EngineStream& tunnel_b, EngineStream& client,
                                EngineStream& destination, std::string client_sends, bool client_after_end,
                                std::string destination_sends, bool destination_after_end) {
  auto [tunnel, client_got, destination_got] =
      co_await (tunnel_bidirectional(tunnel_a, tunnel_b) && peer(client, std::move(client_sends), client_after_end) &&
                peer(destination, std::move(destination_sends), destination_after_end));
  co_return Outcome{std::move(tunnel), std::move(client_got), std::move(destination_got)};
}

// Small TCP buffers make the relay meet a full socket and an empty one at
// almost every piece; default ones let it copy many pieces without waiting.
enum class Transport { Duplex, Tcp, TcpSmallBuffers };

// A connection as a peer and the tunnel see it: {peer's end, tunnel's end}.
std::pair<BoxedStream, BoxedStream> connection(asio::io_context& io, Transport transport) {
  if (transport == Transport::Duplex) {
    // A small buffer, so the tunnel's 8 KiB writes meet back-pressure.
    return utils::make_duplex(io.get_executor(), 1024);
  }
  auto [peer_end, tunnel_end] = test::tcp_pair(io);
  if (transport == Transport::TcpSmallBuffers) {
    for (auto* s : {&peer_end, &tunnel_end}) {
      s->set_option(asio::socket_base::send_buffer_size(16 * 1024));
      s->set_option(asio::socket_base::receive_buffer_size(32 * 1024));
    }
  }
  return {utils::make_tcp_stream(std::move(peer_end)), utils::make_tcp_stream(std::move(tunnel_end))};
}

class TunnelTransportTest : public ::testing::TestWithParam<Transport> {};

TEST_P(TunnelTransportTest, CarriesBothWaysThroughEachHalfClose) {
  struct Case {
    const char* name;
    std::string client_sends;
    bool client_after_end;
    std::string destination_sends;
    bool destination_after_end;
  };
  const Case cases[] = {
      {"client half-closes first", "hello", false, "world!", true},
      {"destination half-closes first", "ping", true, "banner first", false},
      {"nothing either way", "", false, "", false},
      {"a megabyte each way at once", pattern(1 << 20, 1), false, pattern((1 << 20) + 17, 2), false},
      {"long upload, then the answer", pattern(300'000, 3), false, pattern(5, 4), true},
  };
  testing_support::LogCapture logs("vantrel_net::tcp=debug");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [client, tunnel_a] = connection(io, GetParam());
    auto [destination, tunnel_b] = connection(io, GetParam());
    const Outcome out =
        test::run_until_done(io, run_scenario(*tunnel_a, *tunnel_b, *client, *destination, c.client_sends,
                                              c.client_after_end, c.destination_sends, c.destination_after_end));
    ASSERT_TRUE(out.tunnel) << out.tunnel.error();
    EXPECT_EQ(*out.tunnel, (TunnelCounts{c.client_sends.size(), c.destination_sends.size()}));
    ASSERT_TRUE(out.destination_got) << out.destination_got.error();
    ASSERT_TRUE(out.client_got) << out.client_got.error();
    // Compared whole, without printing a megabyte on failure.
    EXPECT_TRUE(*out.destination_got == c.client_sends) << out.destination_got->size() << " bytes";
    EXPECT_TRUE(*out.client_got == c.destination_sends) << out.client_got->size() << " bytes";
    const auto lines = logs.messages("vantrel_net::tcp");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), fmt::format("Tunnel closed: {} bytes forward, {} bytes backward", c.client_sends.size(),
                                        c.destination_sends.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, TunnelTransportTest,
                         ::testing::Values(Transport::Duplex, Transport::Tcp, Transport::TcpSmallBuffers),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case Transport::Duplex: return "Duplex";
                             case Transport::Tcp: return "Tcp";
                             case Transport::TcpSmallBuffers: return "TcpSmallBuffers";
                           }
                           return "";
                         });

// Aborts the connection: the peer gets an RST within this call. A close with a
// zero linger sends it only when the kernel releases the socket, and on a
// runtime of several threads that release can be left pending on another
// thread that sleeps in epoll_wait (it held the last reference while polling
// the socket), so the RST would wait for that thread's next event.
void reset(EngineStream& s) {
  auto* socket = s.tcp_socket();
  ASSERT_NE(socket, nullptr);
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ASSERT_EQ(::connect(socket->native_handle(), &unspecified, sizeof unspecified), 0) << std::strerror(errno);
  boost::system::error_code ignored;
  socket->close(ignored);
}

Awaitable<void> read_one_then_reset(EngineStream& destination) {
  std::uint8_t one[1];
  (void)co_await destination.read_some(one);
  reset(destination);
}

Awaitable<Result<TunnelCounts>> tunnel_until_reset(EngineStream& tunnel_a, EngineStream& tunnel_b,
                                                   EngineStream& client, EngineStream& destination) {
  // One byte proves the tunnel runs; after it the client stays open and silent.
  (void)co_await client.write_all(std::string_view("x"));
  co_return co_await (tunnel_bidirectional(tunnel_a, tunnel_b) && read_one_then_reset(destination));
}

TEST(TunnelTest, ResetEndsTheTunnelWhileTheOtherPeerIsIdle) {
  asio::io_context io;
  auto [client, tunnel_a] = connection(io, Transport::Tcp);
  auto [destination, tunnel_b] = connection(io, Transport::Tcp);
  const auto result = test::run_until_done(io, tunnel_until_reset(*tunnel_a, *tunnel_b, *client, *destination));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ProxyError::Kind::ConnectionFailed);
  EXPECT_TRUE(result.error().to_string().starts_with("Connection failed: Tunnel failed: ")) << result.error();
  EXPECT_TRUE(result.error().is_client_disconnect()) << result.error();
}

Awaitable<void> write_text(EngineStream& s, std::string text) { (void)co_await s.write_all(text); }

// The tunnel on a runtime of several threads, as the program runs it: rounds
// that end in order and rounds where the destination resets while the client
// waits, so that the end and the cancellation of a direction race the other
// direction's completions on other threads.
struct ThreadedRuntime {
  ThreadedRuntime() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~ThreadedRuntime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context io{4};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

TEST(TunnelTest, EndsCleanlyOnAMultiThreadedRuntime) {
  ThreadedRuntime runtime;
  asio::io_context& io = runtime.io;
  for (unsigned round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto [client, tunnel_a] = connection(io, Transport::Tcp);
    auto [destination, tunnel_b] = connection(io, Transport::Tcp);
    auto tunnel = asio::co_spawn(io, tunnel_bidirectional(*tunnel_a, *tunnel_b), asio::use_future);
    if (round % 2 == 0) {
      const std::string up = pattern(100'000 + round, round);
      const std::string down = pattern(50'000, round + 100);
      auto client_got = asio::co_spawn(io, peer(*client, up, false), asio::use_future);
      auto destination_got = asio::co_spawn(io, peer(*destination, down, false), asio::use_future);
      ASSERT_EQ(tunnel.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      const auto counts = tunnel.get();
      ASSERT_TRUE(counts) << counts.error();
      EXPECT_EQ(*counts, (TunnelCounts{up.size(), down.size()}));
      const auto got_down = client_got.get();
      const auto got_up = destination_got.get();
      ASSERT_TRUE(got_down && got_up);
      EXPECT_TRUE(*got_down == down && *got_up == up);
    } else {
      asio::co_spawn(io, write_text(*client, "x"), asio::detached);
      auto reset_done = asio::co_spawn(io, read_one_then_reset(*destination), asio::use_future);
      ASSERT_EQ(tunnel.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      const auto counts = tunnel.get();
      ASSERT_FALSE(counts);
      EXPECT_TRUE(counts.error().is_client_disconnect()) << counts.error();
      reset_done.get();
    }
  }
}

Awaitable<Result<std::string>> read_exactly(EngineStream& s, std::size_t size) {
  std::string got(size, '\0');
  auto read = co_await s.read_exact({reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
  if (!read) co_return utils::fail(std::move(read).error());
  co_return got;
}

Awaitable<std::tuple<Result<TunnelCounts>, Result<std::string>>> tunnel_and_read(EngineStream& tunnel_a,
                                                                                  EngineStream& tunnel_b,
                                                                                  EngineStream& destination,
                                                                                  std::size_t expect) {
  co_return co_await (tunnel_bidirectional(tunnel_a, tunnel_b) && read_exactly(destination, expect));
}

TEST(TunnelTest, FirstErrorEndsBothDirectionsWithItsDescription) {
  struct Case {
    const char* name;
    ProxyError end;
    const char* expected;
  };
  const Case cases[] = {
      {"I/O error", ProxyError::io("Connection reset by peer (os error 104)"),
       "Connection failed: Tunnel failed: Connection reset by peer (os error 104)"},
      {"other error", ProxyError::internal("decoder broke"),
       "Connection failed: Tunnel failed: Internal error: decoder broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // The client's side delivers two pieces, then fails; the destination
    // never sends, so the other direction is left waiting until cancelled.
    ScriptedStream client_side(io, {"abc", "def"}, c.end);
    auto [destination, tunnel_b] = connection(io, Transport::Duplex);
    auto [tunnel, got] = test::run_until_done(io, tunnel_and_read(client_side, *tunnel_b, *destination, 6));
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().to_string(), c.expected);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "abcdef");
    EXPECT_EQ(client_side.reads(), 3u);  // nothing read after the failure
  }
}

// A client that sends its last message and closes its connection whole (a
// WebSocket client leaving): the destination's answer to it meets a closed
// socket (an RST on TCP, a broken pipe in memory), and the destination's own
// end follows. Both ends are closes, so the tunnel ended normally.
Awaitable<Result<TunnelCounts>> client_leaves_first(EngineStream& tunnel_a, EngineStream& tunnel_b,
                                                    EngineStream& client, EngineStream& destination) {
  auto client_side = [](EngineStream& stream) -> Awaitable<void> {
    (void)co_await stream.write_all(std::string_view("bye"));
    stream.close();
  };
  auto destination_side = [](EngineStream& stream) -> Awaitable<Result<std::string>> {
    auto got = co_await read_to_end(stream);
    (void)co_await stream.write_all(std::string_view("bye too"));
    (void)co_await stream.shutdown_write();
    co_return got;
  };
  co_await client_side(client);
  auto [tunnel, got] = co_await (tunnel_bidirectional(tunnel_a, tunnel_b) && destination_side(destination));
  if (!got || *got != "bye") co_return utils::fail(ProxyError::internal("the destination missed the client's bytes"));
  co_return tunnel;
}

TEST(TunnelTest, APeerThatClosedWholeEndsTheTunnelNormally) {
  for (const Transport transport : {Transport::Duplex, Transport::Tcp}) {
    SCOPED_TRACE(transport == Transport::Duplex ? "duplex" : "tcp");
    asio::io_context io;
    auto [client, tunnel_a] = connection(io, transport);
    auto [destination, tunnel_b] = connection(io, transport);
    const auto result = test::run_until_done(io, client_leaves_first(*tunnel_a, *tunnel_b, *client, *destination));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->forward, 3u);
  }
}

Awaitable<std::optional<Result<TunnelCounts>>> tunnel_for_a_while(EngineStream& tunnel_a, EngineStream& tunnel_b) {
  co_return co_await utils::with_timeout(tunnel_bidirectional(tunnel_a, tunnel_b), std::chrono::milliseconds(50));
}

Awaitable<Result<std::string>> send_and_read_back(EngineStream& from, EngineStream& to) {
  auto written = co_await from.write_all(std::string_view("after"));
  if (!written) co_return utils::fail(std::move(written).error());
  co_return co_await read_exactly(to, 5);
}

// A caller that gives up on a tunnel (its connection is cancelled) gets it
// back at once even while neither peer sends, and both streams stay usable.
TEST(TunnelTest, CancellingAnIdleTunnelLeavesBothStreamsToTheirOwner) {
  for (const Transport transport : {Transport::Duplex, Transport::Tcp}) {
    SCOPED_TRACE(transport == Transport::Duplex ? "duplex" : "tcp");
    asio::io_context io;
    auto [client, tunnel_a] = connection(io, transport);
    auto [destination, tunnel_b] = connection(io, transport);
    const auto outcome = test::run_until_done(io, tunnel_for_a_while(*tunnel_a, *tunnel_b));
    // Cancelled, the tunnel ends with its error (or, caught in the race, none).
    EXPECT_TRUE(!outcome.has_value() || !outcome->has_value());
    const auto got = test::run_until_done(io, send_and_read_back(*client, *tunnel_a));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "after");
  }
}

class TunnelTlsTest : public ::testing::Test {
 protected:
  TunnelTlsTest() : leaf_(ca_.issue({"localhost"})) {}

  // The client's side of the tunnel as TLS over an in-memory connection, the
  // handshake done: {client, the tunnel's TLS server end}.
  std::pair<std::unique_ptr<utils::TlsClientStream>, std::unique_ptr<utils::TlsServerStream>> tls_connection(
      asio::io_context& io) {
    auto [client_raw, tunnel_raw] = utils::make_duplex(io.get_executor());
    auto server = utils::TlsServerStream::create(std::move(tunnel_raw), server_ctx_);
    auto client = utils::TlsClientStream::create(std::move(client_raw), client_ctx_, {"localhost", {}});
    EXPECT_TRUE(server && client);
    auto handshakes = [](utils::TlsServerStream& s, utils::TlsClientStream& c)
        -> Awaitable<std::tuple<Result<void>, Result<void>>> { co_return co_await (s.handshake() && c.handshake()); };
    auto [server_done, client_done] = test::run_until_done(io, handshakes(**server, **client));
    EXPECT_TRUE(server_done && client_done);
    return {std::move(*client), std::move(*server)};
  }

  test::TestCa ca_;
  test::IssuedCert leaf_;
  asio::ssl::context server_ctx_ = std::move(*utils::make_server_tls_context(leaf_.chain_pem, leaf_.key_pem));
  asio::ssl::context client_ctx_ = std::move(*utils::make_client_tls_context(true, ca_.cert_pem()));
};

TEST_F(TunnelTlsTest, HalfClosesWithCloseNotifyBothWays) {
  asio::io_context io;
  auto [client, tunnel_a] = tls_connection(io);
  auto [destination, tunnel_b] = connection(io, Transport::Duplex);
  const Outcome out =
      test::run_until_done(io, run_scenario(*tunnel_a, *tunnel_b, *client, *destination, "hello", false, "world!", true));
  ASSERT_TRUE(out.tunnel) << out.tunnel.error();
  EXPECT_EQ(*out.tunnel, (TunnelCounts{5, 6}));
  // Each end read its peer's data and then an orderly end: the destination a
  // FIN for the client's close_notify, the client a close_notify for the FIN.
  ASSERT_TRUE(out.destination_got) << out.destination_got.error();
  EXPECT_EQ(*out.destination_got, "hello");
  ASSERT_TRUE(out.client_got) << out.client_got.error();
  EXPECT_EQ(*out.client_got, "world!");
}

// A TLS client that drops the transport without close_notify has still sent
// all it meant to: its direction ends there and the destination gets the end.
TEST_F(TunnelTlsTest, ClientVanishingWithoutCloseNotifyEndsItsDirection) {
  asio::io_context io;
  auto [client, tunnel_a] = tls_connection(io);
  auto [destination, tunnel_b] = connection(io, Transport::Duplex);
  auto vanish = [](utils::TlsClientStream& stream) -> Awaitable<void> {
    (void)co_await stream.write_all(std::string_view("last words"));
    (void)co_await stream.flush();
    stream.close();
  };
  test::run_until_done(io, vanish(*client));
  auto run = [](EngineStream& a, EngineStream& b,
                EngineStream& far_end) -> Awaitable<std::tuple<Result<TunnelCounts>, Result<std::string>>> {
    co_return co_await (tunnel_bidirectional(a, b) && peer(far_end, "", true));
  };
  auto [tunnel, destination_got] = test::run_until_done(io, run(*tunnel_a, *tunnel_b, *destination));
  ASSERT_TRUE(tunnel) << tunnel.error();
  EXPECT_EQ(tunnel->forward, 10u);
  ASSERT_TRUE(destination_got) << destination_got.error();
  EXPECT_EQ(*destination_got, "last words");
}

}  // namespace
}  // namespace vantrel::net
