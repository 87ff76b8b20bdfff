#include "protocols/stack.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_hooks.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols {
namespace {

using core::DetectedProtocol;
using test::run_until_done;
using testing_support::text;
using utils::ProxyError;

// Declared first so it runs before the slot is filled.
TEST(ProtocolStackSlot, IsEmptyUntilInstalledThenKeepsTheFirstStack) {
  auto before = core::get_protocol_stack();
  if (before.has_value()) GTEST_SKIP() << "installed by an earlier test";
  EXPECT_EQ(before.error(), ProxyError::internal("Protocol stack is not configured; call "
                                                 "vantrel_protocols::install_default_protocol_stack() before "
                                                 "serving connections"));

  install_default_protocol_stack();
  auto first = core::get_protocol_stack();
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(dynamic_cast<DefaultProtocolStack*>(first->get()), nullptr);

  install_default_protocol_stack();
  EXPECT_FALSE(core::set_protocol_stack(std::make_shared<DefaultProtocolStack>()));
  auto second = core::get_protocol_stack();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get(), first->get());
}

TEST(DefaultProtocolStack, DetectsWithTheStreamDetectorLeavingTheBytes) {
  struct Case {
    std::string first_bytes;
    DetectedProtocol expected;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", DetectedProtocol::Http1},
      {std::string("\x16\x03\x01", 3), DetectedProtocol::Tls},
      {std::string("\x05\x01\x00", 3), DetectedProtocol::Socks5},
      {"PRI * HTTP/2.0\r\n", DetectedProtocol::Unknown},
  };
  DefaultProtocolStack stack;
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto [client, server] = utils::make_duplex(io.get_executor());
    auto bytes = testing_support::bytes(c.first_bytes);
    ASSERT_TRUE(run_until_done(io, client->write_all(bytes)).has_value());

    auto detected = run_until_done(io, stack.detect_protocol(*server));
    ASSERT_TRUE(detected.has_value());
    EXPECT_EQ(*detected, c.expected);

    // Nothing was consumed: the engine reads from the first byte.
    std::array<std::uint8_t, 64> buf{};
    auto n = run_until_done(io, server->read_some(buf));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(text({buf.data(), *n}), c.first_bytes);
  }
}

TEST(DefaultProtocolStack, DetectionOfAClosedSilentClientFails) {
  boost::asio::io_context io;
  auto [client, server] = utils::make_duplex(io.get_executor());
  client->close();
  DefaultProtocolStack stack;
  auto detected = run_until_done(io, stack.detect_protocol(*server));
  ASSERT_FALSE(detected.has_value());
  EXPECT_EQ(detected.error(), ProxyError::protocol_detection_failed());
}

TEST(DefaultProtocolStack, EnginesWithoutAStreamAnswerAnError) {
  boost::asio::io_context io;
  core::ProxyContext context;
  DefaultProtocolStack stack;
  auto http1 = run_until_done(io, stack.serve_http1(context));
  auto https = run_until_done(io, stack.serve_https(context));
  auto socks5 = run_until_done(io, stack.serve_socks5(context, "conn-1"));
  ASSERT_FALSE(http1.has_value() || https.has_value() || socks5.has_value());
  // An empty context lacks the stream every engine takes.
  EXPECT_EQ(http1.error(), ProxyError::internal("TCP stream missing in ProxyContext"));
  EXPECT_EQ(https.error(), ProxyError::internal("TCP stream missing in ProxyContext for HTTPS"));
  EXPECT_EQ(socks5.error(), ProxyError::internal("TCP stream missing in ProxyContext for SOCKS5"));
}

TEST(DefaultProtocolStack, AConnectionOverTcpIsReportedClosedWithTheEngineError) {
  install_default_protocol_stack();
  boost::asio::io_context io;
  auto [client, server] = test::tcp_pair(io);
  auto client_stream = utils::make_tcp_stream(std::move(client));
  ASSERT_TRUE(run_until_done(io, client_stream->write_all(std::string_view("GET / HTTP/1.1\r\n\r\n"))).has_value());

  auto hooks = std::make_shared<testing_support::RecordingHooks>();
  auto metrics = std::make_shared<metrics::Metrics>();
  core::ConnectionContext connection;
  connection.stream = utils::make_tcp_stream(std::move(server));
  const core::SocketAddr addr{"127.0.0.1", 40000};
  connection.client_addr = addr;
  run_until_done(io, core::run_connection_task(std::move(connection), core::RoutingContext{}, addr,
                                               core::HooksContext{hooks, metrics, nullptr}));

  using testing_support::HookOp;
  EXPECT_EQ(hooks->ops(), (std::vector{HookOp::ConnectionAccepted, HookOp::ConnectionClosed}));
  EXPECT_EQ(hooks->find(HookOp::ConnectionAccepted)->connection->proxy_protocol, "HTTP/1.1");
  EXPECT_EQ(*hooks->find(HookOp::ConnectionClosed)->close_reason,
            core::CloseReason{core::close_reason::Error{{"Invalid HTTP request: 缺少 Host 头"}}});
  // The client socket was closed with the context.
  std::array<std::uint8_t, 8> buf{};
  auto n = run_until_done(io, client_stream->read_some(buf));
  EXPECT_TRUE(!n.has_value() || *n == 0u);
}

// A method in lower case is still HTTP: detection hands it to the engine,
// which compares methods without regard to case and opens the tunnel.
TEST(DefaultProtocolStack, ALowerCaseConnectOverTcpIsTunnelled) {
  install_default_protocol_stack();
  test::LoopbackServer echo([](boost::asio::ip::tcp::socket socket) -> boost::asio::awaitable<void> {
    std::array<char, 256> buf{};
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(
        boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    co_await boost::asio::async_write(socket, boost::asio::buffer(buf.data(), n),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  });
  boost::asio::io_context io;
  auto [client, server] = test::tcp_pair(io);
  auto client_stream = utils::make_tcp_stream(std::move(client));
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  const std::string head = "connect " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  ASSERT_TRUE(run_until_done(io, client_stream->write_all(std::string_view(head))).has_value());

  core::ConnectionContext connection;
  connection.stream = utils::make_tcp_stream(std::move(server));
  const core::SocketAddr addr{"127.0.0.1", 40001};
  connection.client_addr = addr;
  auto hooks = std::make_shared<testing_support::RecordingHooks>();
  auto metrics = std::make_shared<metrics::Metrics>();
  auto served = boost::asio::co_spawn(
      io, core::run_connection_task(std::move(connection), core::RoutingContext{}, addr,
                                    core::HooksContext{hooks, metrics, nullptr}),
      boost::asio::use_future);

  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::vector<std::uint8_t> answer(established.size());
  auto read = run_until_done(io, client_stream->read_exact(answer));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(text(answer), established);
  ASSERT_TRUE(run_until_done(io, client_stream->write_all(std::string_view("ping"))).has_value());
  std::vector<std::uint8_t> echoed(4);
  read = run_until_done(io, client_stream->read_exact(echoed));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(text(echoed), "ping");

  client_stream->close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (served.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(served.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(hooks->find(testing_support::HookOp::ConnectionAccepted)->connection->proxy_protocol, "HTTP/1.1");
}

}  // namespace
}  // namespace vantrel::protocols
