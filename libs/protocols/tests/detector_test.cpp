#include "protocols/engines/transparent/detector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::transparent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using test::run_until_done;
using testing_support::bytes;
using testing_support::LogCapture;
using testing_support::text;
using utils::BoxedStream;
using utils::ProxyError;

constexpr std::string_view kTarget = "vantrel_protocols::engines::transparent::detector";

DetectedProtocol classify(std::string_view s) { return classify_protocol_bytes(bytes(s)); }

TEST(ClassifyProtocolBytes, FirstBytesOfEachKind) {
  struct Case {
    std::string_view bytes;
    DetectedProtocol expected;
  };
  using enum DetectedProtocol;
  const Case cases[] = {
      {"", Unknown},
      {"\x05", Socks5},
      {"\x05\x01\x00"sv, Socks5},
      {"\x05GET /", Socks5},  // only the first byte decides
      {"\x16"sv, Tls},
      {"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03"sv, Tls},
      {"\x04\x01\x00\x50\x7f\x00\x00\x01"sv, Unknown},  // SOCKS4
      {"G", Unknown},
      {"GET", Unknown},  // the blank belongs to the token
      {"GET ", Http1},
      {"GET / HTTP/1.1\r\n", Http1},
      {"PUT ", Http1},
      {"POST", Unknown},
      {"POST ", Http1},
      {"HEAD ", Http1},
      {"PATCH", Unknown},
      {"PATCH ", Http1},
      {"TRACE ", Http1},
      {"DELETE", Unknown},
      {"DELETE ", Http1},
      {"OPTIONS", Unknown},
      {"OPTIONS * HTTP/1.1", Http1},
      {"CONNECT", Unknown},
      {"CONNECT ", Http1},
      {"CONNECT example.com:443 HTTP/1.1\r\n", Http1},
      {"get / HTTP/1.1", Http1},
      {"Get / HTTP/1.1", Http1},
      {"connect example.com:443 HTTP/1.1", Http1},
      {"cOnNeCt ", Http1},
      {"connect", Unknown},
      {"g\xc3\xa9t / HTTP/1.1", Unknown},
      {"GET/ HTTP/1.1", Unknown},
      {" GET / HTTP/1.1", Unknown},
      {"GETX / HTTP/1.1", Unknown},
      {"PROPFIND / HTTP/1.1", Unknown},
      {"HTTP/1.1 200 OK", Unknown},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Unknown},  // HTTP/2 without TLS
      {"\0\0\0\0"sv, Unknown},
      {"\xff\xfe\xfd", Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.bytes), c.expected) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(ClassifyProtocolBytes, OnlyTwoFirstBytesDecideAlone) {
  for (unsigned v = 0; v <= 0xff; ++v) {
    const std::uint8_t one[] = {static_cast<std::uint8_t>(v)};
    const DetectedProtocol expected = v == 0x05   ? DetectedProtocol::Socks5
                                      : v == 0x16 ? DetectedProtocol::Tls
                                                  : DetectedProtocol::Unknown;
    EXPECT_EQ(classify_protocol_bytes(one), expected) << v;
  }
}

TEST(ClassifyProtocolBytes, TraceLinesNameTheKind) {
  LogCapture logs;
  classify("\x16\x03\x01");
  classify("\x05\x01\x00");
  classify("GET / HTTP/1.1");
  classify("\x00\x01"sv);
  classify("");
  EXPECT_EQ(logs.messages(kTarget), (std::vector<std::string>{
                                        "Detected TLS protocol (ClientHello 0x16)",
                                        "Detected SOCKS5 protocol (version 0x05)",
                                        "Detected HTTP/1.1 protocol (HTTP method)",
                                        "Unknown protocol detected, will use raw TCP tunneling",
                                    }));
}

// Detection over both kinds of stream a client arrives on: the in-memory
// duplex and a real loopback TCP connection.
enum class Transport { Duplex, Tcp };

class DetectStreamTest : public ::testing::TestWithParam<Transport> {
 protected:
  struct Pair {
    BoxedStream client;
    BoxedStream server;
  };
  Pair connect() {
    if (GetParam() == Transport::Duplex) {
      auto [c, s] = utils::make_duplex(io.get_executor());
      return {std::move(c), std::move(s)};
    }
    auto [c, s] = test::tcp_pair(io);
    return {utils::make_tcp_stream(std::move(c)), utils::make_tcp_stream(std::move(s))};
  }
  void send(utils::EngineStream& stream, std::string_view data) {
    if (data.empty()) return;
    ASSERT_TRUE(run_until_done(io, stream.write_all(data)));
  }
  utils::Result<DetectedProtocol> detect(utils::EngineStream& stream, std::chrono::milliseconds limit = 5s) {
    return run_until_done(io, detect_stream_protocol(stream, limit));
  }
  std::string read_exactly(utils::EngineStream& stream, std::size_t n) {
    std::vector<std::uint8_t> buf(n);
    auto r = run_until_done(io, stream.read_exact(buf));
    EXPECT_TRUE(r) << r.error();
    return text(buf);
  }

  asio::io_context io;
};

TEST_P(DetectStreamTest, EveryPrefixOfEachKindIsClassifiedAndLeftUnread) {
  struct Sample {
    std::string_view name;
    std::string_view bytes;
    std::size_t decided_from;  // shortest prefix that is the kind; 0: never
    DetectedProtocol kind;
    // Shorter prefixes are still the start of a method word: on TCP they are
    // judged only once the client ends or the limit passes.
    std::size_t waits_below;
  };
  using enum DetectedProtocol;
  const Sample samples[] = {
      {"get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 4, Http1, 4},
      {"connect", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", 8, Http1, 8},
      {"options", "OPTIONS * HTTP/1.1\r\n\r\n", 8, Http1, 8},
      {"client hello", "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\x00\x01\x02\x03\x04\x05"sv, 1, Tls, 0},
      {"socks5 greeting", "\x05\x02\x00\x02"sv, 1, Socks5, 0},
      {"garbage", "\x00\x13\x37garbage\xff\xfe\x00more bytes"sv, 0, Unknown, 0},
      {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0, Unknown, 2},  // "P" may be POST, PUT, PATCH
      {"lower case", "get / http/1.1\r\n", 4, Http1, 4},
      {"lower-case connect", "connect example.com:443 HTTP/1.1\r\n\r\n", 8, Http1, 8},
  };
  constexpr auto kLimit = 20ms;
  for (const auto& sample : samples) {
    for (std::size_t k = 1; k <= std::min<std::size_t>(sample.bytes.size(), kDetectionPeekSize); ++k) {
      // The client goes away right after its bytes in half of the runs: what
      // it sent is still there to detect and read.
      for (const bool close_after : {false, true}) {
        SCOPED_TRACE(testing::Message() << sample.name << " k=" << k << " close=" << close_after);
        auto [client, server] = connect();
        const std::string_view sent = sample.bytes.substr(0, k);
        send(*client, sent);
        if (close_after) client->close();
        const auto started = std::chrono::steady_clock::now();
        auto detected = detect(*server, kLimit);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(detected) << detected.error();
        const bool decided = sample.decided_from != 0 && k >= sample.decided_from;
        EXPECT_EQ(*detected, decided ? sample.kind : Unknown);
        const bool waited = GetParam() == Transport::Tcp && !close_after && k < sample.waits_below;
        if (waited) {
          EXPECT_GE(took, kLimit);
        } else {
          EXPECT_LT(took, 2s);
        }
        EXPECT_EQ(read_exactly(*server, k), sent);
      }
    }
  }
}

TEST_P(DetectStreamTest, LooksAtSixteenBytesAndTracesEight) {
  LogCapture logs;
  auto [client, server] = connect();
  const std::string request = "GET /some/long/path HTTP/1.1\r\nHost: example.com\r\n\r\n";
  send(*client, request);
  auto detected = detect(*server);
  ASSERT_TRUE(detected) << detected.error();
  EXPECT_EQ(*detected, DetectedProtocol::Http1);
  EXPECT_TRUE(logs.contains("TRACE " + std::string(kTarget) +
                            ": Protocol detection: peeked 16 bytes: [47, 45, 54, 20, 2f, 73, 6f, 6d]"))
      << logs.joined();
  EXPECT_TRUE(logs.contains("DEBUG " + std::string(kTarget) + ": Detected protocol: HTTP/1.1 (from 16 bytes)"))
      << logs.joined();
  EXPECT_EQ(read_exactly(*server, request.size()), request);
}

TEST_P(DetectStreamTest, SilentClientFailsAfterTheLimitAndTheStreamStaysUsable) {
  LogCapture logs;
  auto [client, server] = connect();
  const auto started = std::chrono::steady_clock::now();
  auto detected = detect(*server, 50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error(), ProxyError::protocol_detection_failed().with_cause(utils::ErrorCause::timed_out));
  EXPECT_EQ(detected.error().to_string(), "Protocol detection failed");
  EXPECT_TRUE(logs.contains("WARNING " + std::string(kTarget) +
                            ": Failed to peek stream for protocol detection: no data within 50 ms"))
      << logs.joined();

  // The abandoned peek took nothing and left nothing pending.
  send(*client, "\x16\x03\x01");
  detected = detect(*server);
  ASSERT_TRUE(detected) << detected.error();
  EXPECT_EQ(*detected, DetectedProtocol::Tls);
  EXPECT_EQ(read_exactly(*server, 3), "\x16\x03\x01");
}

TEST_P(DetectStreamTest, ClientThatEndsWithoutSendingFails) {
  for (const bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "half close" : "close");
    LogCapture logs;
    auto [client, server] = connect();
    if (half_close) {
      ASSERT_TRUE(run_until_done(io, client->shutdown_write()));
    } else {
      client->close();
    }
    auto detected = detect(*server);
    ASSERT_FALSE(detected);
    EXPECT_EQ(detected.error(), ProxyError::protocol_detection_failed());
    EXPECT_EQ(logs.messages(kTarget), std::vector<std::string>{"No data available for protocol detection"});
  }
}

TEST_P(DetectStreamTest, ClientThatEndsWhileDetectionWaitsFails) {
  auto [client, server] = connect();
  auto pending = asio::co_spawn(io, detect_stream_protocol(*server, 5s), asio::use_future);
  // Runs until detection is suspended on its peek: nothing else can progress.
  io.poll();
  ASSERT_NE(pending.wait_for(0s), std::future_status::ready);
  client->close();
  const auto started = std::chrono::steady_clock::now();
  while (pending.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() - started < 4s) {
    io.run_one_for(50ms);
  }
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  auto detected = pending.get();
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error(), ProxyError::protocol_detection_failed());
}

TEST_P(DetectStreamTest, BytesPutBackInFrontAreDetectedWithoutWaiting) {
  auto [client, server] = connect();
  // Nothing more arrives from below: the put-back bytes alone decide.
  utils::PrefixedStream stream(bytes("\x16\x03\x03"), std::move(server));
  auto detected = detect(stream, 5s);
  ASSERT_TRUE(detected) << detected.error();
  EXPECT_EQ(*detected, DetectedProtocol::Tls);
  EXPECT_EQ(stream.prefix_size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Transports, DetectStreamTest, ::testing::Values(Transport::Duplex, Transport::Tcp),
                         [](const auto& instance) { return instance.param == Transport::Duplex ? "Duplex" : "Tcp"; });

TEST(DetectTcpStream, ResetByPeerFailsWithThePeekError) {
  LogCapture logs;
  asio::io_context io;
  auto [c, s] = test::tcp_pair(io);
  c.set_option(asio::socket_base::linger(true, 0));
  c.close();  // sends a reset instead of a FIN
  auto server = utils::make_tcp_stream(std::move(s));
  auto detected = run_until_done(io, detect_stream_protocol(*server, 5s));
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error(), ProxyError::protocol_detection_failed());
  const auto messages = logs.messages(kTarget);
  ASSERT_EQ(messages.size(), 1u) << logs.joined();
  EXPECT_EQ(messages[0], "Failed to peek stream for protocol detection: Connection reset by peer (os error 104)");
}

// A client that writes its first line in small pieces, as a terminal or a
// byte-at-a-time writer does: detection waits for the bytes that decide, each
// piece waking it, and leaves them all unread.
TEST(DetectTcpStream, FirstBytesInPiecesAreWaitedFor) {
  struct Case {
    std::vector<std::string_view> pieces;
    bool close_at_end;
    DetectedProtocol expected;
  };
  using enum DetectedProtocol;
  const Case cases[] = {
      {{"G", "ET / HTTP/1.1\r\n"}, false, Http1},
      {{"GET", " / HTTP/1.1\r\n"}, false, Http1},
      {{"CONN", "ECT localhost:1 HTTP/1.1\r\n\r\n"}, false, Http1},
      {{"C", "O", "NNE", "CT x:1 HTTP/1.1\r\n\r\n"}, false, Http1},
      {{"P", "UT / HTTP/1.1\r\n"}, false, Http1},
      {{"GE", "X / HTTP/1.1\r\n"}, false, Unknown},  // decided as soon as it cannot be a method
      {{"GE"}, true, Unknown},                          // the client ended: judged on what came
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pieces.size() << " pieces from " << c.pieces.front());
    asio::io_context io;
    auto [client, s] = test::tcp_pair(io);
    client.set_option(asio::ip::tcp::no_delay(true));
    auto server = utils::make_tcp_stream(std::move(s));
    std::string sent;
    const auto started = std::chrono::steady_clock::now();
    auto pending = asio::co_spawn(io, detect_stream_protocol(*server, 5s), asio::use_future);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      asio::write(client, asio::buffer(c.pieces[i]));
      sent += c.pieces[i];
      if (i + 1 < c.pieces.size()) {
        // Runs until detection is suspended again: it is waiting for more.
        io.poll();
        ASSERT_NE(pending.wait_for(0s), std::future_status::ready) << "after " << sent;
      }
    }
    if (c.close_at_end) client.shutdown(asio::socket_base::shutdown_send);
    while (pending.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() - started < 4s) {
      io.run_one_for(50ms);
    }
    ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // woken by the bytes, not by the limit
    auto detected = pending.get();
    ASSERT_TRUE(detected) << detected.error();
    EXPECT_EQ(*detected, c.expected);
    std::vector<std::uint8_t> unread(sent.size());
    ASSERT_TRUE(run_until_done(io, server->read_exact(unread)));
    EXPECT_EQ(text(unread), sent);
  }
}

TEST(DetectOnRuntime, SilentClientDoesNotHoldUpAnotherConnection) {
  utils::Runtime runtime(utils::RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
  auto [silent_client, silent_end] = test::tcp_pair(runtime.io_context());
  auto [client, talking_end] = test::tcp_pair(runtime.io_context());
  auto silent = utils::make_tcp_stream(std::move(silent_end));
  auto talking = utils::make_tcp_stream(std::move(talking_end));

  auto silent_result = asio::co_spawn(runtime.executor(), detect_stream_protocol(*silent), asio::use_future);
  asio::write(client, asio::buffer("\x05\x01\x00"sv));
  auto detected = utils::block_on(runtime, detect_stream_protocol(*talking));
  ASSERT_TRUE(detected) << detected.error();
  EXPECT_EQ(*detected, DetectedProtocol::Socks5);
  EXPECT_NE(silent_result.wait_for(0s), std::future_status::ready);

  // The silent one ends when its client goes away, long before its limit.
  silent_client.close();
  ASSERT_EQ(silent_result.wait_for(5s), std::future_status::ready);
  auto silent_detected = silent_result.get();
  ASSERT_FALSE(silent_detected);
  EXPECT_EQ(silent_detected.error(), ProxyError::protocol_detection_failed());
}

}  // namespace
}  // namespace vantrel::protocols::transparent
