// The page's gathering stream over a loopback pair: held writes leave in one
// send and in order, writes made during a send join the next one, a close
// frame gathered before the teardown still reaches the page, and a send that
// fails fails what follows.
#include "shell/gathering_stream.hpp"

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gathering_stream_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using vantrel::app::shell::GatheringStream;
using namespace std::chrono_literals;

class GatheringStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    peer_.connect(acceptor.local_endpoint());
    server_.emplace(beast::tcp_stream(acceptor.accept()));
  }

  // Everything the peer can read now, without waiting.
  std::string read_available() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(peer_.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Reads exactly `size` bytes (waiting for them).
  std::string read_exactly(std::size_t size) {
    std::string out(size, '\0');
    asio::read(peer_, asio::buffer(out));
    return out;
  }

  void run(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    io_.restart();
    io_.run_for(5s);
    ASSERT_TRUE(done);
  }

  asio::io_context io_;
  tcp::socket peer_{io_};
  std::optional<GatheringStream> server_;
};

TEST_F(GatheringStreamTest, HeldWritesLeaveTogetherAndInOrderOnRelease) {
  run([this]() -> asio::awaitable<void> {
    GatheringStream& s = *server_;
    s.hold();
    std::string expected;
    for (int i = 0; i < 100; ++i) {
      const std::string piece = "message " + std::to_string(i) + ";";
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, piece.size());
      expected += piece;
    }
    EXPECT_EQ(s.gathered_bytes(), expected.size());
    // Nothing left before the release.
    EXPECT_EQ(read_available(), "");
    auto [ec] = co_await s.async_release(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(s.gathered_bytes(), 0u);
    EXPECT_EQ(read_exactly(expected.size()), expected);
    // Unheld and idle, a write goes straight out.
    auto [direct_ec, n] = co_await asio::async_write(s, asio::buffer("now", 3), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(direct_ec);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(read_exactly(3), "now");
  }());
}

TEST_F(GatheringStreamTest, WritesDuringASendJoinTheNextInOrder) {
  run([this]() -> asio::awaitable<void> {
    GatheringStream& s = *server_;
    // Larger than the socket buffers: the first send is still under way
    // while the next writes come.
    const std::string big(8 * 1024 * 1024, 'x');
    s.hold();
    co_await asio::async_write(s, asio::buffer(big), asio::use_awaitable);
    s.async_release(asio::detached);
    for (char c : std::string("abc")) co_await asio::async_write(s, asio::buffer(&c, 1), asio::use_awaitable);
    // The peer reads while the last flush waits.
    std::string got;
    std::thread reader([&] { got = read_exactly(big.size() + 3); });
    auto [ec] = co_await s.async_flush(asio::as_tuple(asio::use_awaitable));
    reader.join();
    EXPECT_FALSE(ec);
    EXPECT_EQ(got.size(), big.size() + 3);
    EXPECT_EQ(got.substr(big.size()), "abc");
  }());
}

TEST_F(GatheringStreamTest, AFailedSendFailsTheWritesAfterIt) {
  run([this]() -> asio::awaitable<void> {
    GatheringStream& s = *server_;
    // The peer resets the connection.
    peer_.set_option(asio::socket_base::linger(true, 0));
    peer_.close();
    const std::string big(4 * 1024 * 1024, 'x');
    boost::system::error_code first;
    for (int i = 0; i < 20 && !first; ++i) {
      s.hold();
      co_await asio::async_write(s, asio::buffer(big), asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await s.async_release(asio::as_tuple(asio::use_awaitable));
      first = ec;
    }
    EXPECT_TRUE(first);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, first);
    EXPECT_EQ(n, 0u);
  }());
}

// The runtime ends while a send is under way (a page that stopped reading):
// the task waiting for the flush belongs to the stream's owner, which holds
// the stream, and the two go with the runtime instead of keeping each other
// alive.
TEST(GatheringStreamShutdown, ARuntimeEndingDuringASendFreesTheStreamsOwner) {
  struct Owner {
    explicit Owner(beast::tcp_stream s) : stream(std::move(s)) {}
    GatheringStream stream;
  };
  std::weak_ptr<Owner> owner_seen;
  auto io = std::make_unique<asio::io_context>();
  {
    tcp::acceptor acceptor(*io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket peer(*io);
    peer.connect(acceptor.local_endpoint());
    auto owner = std::make_shared<Owner>(beast::tcp_stream(acceptor.accept()));
    owner_seen = owner;
    // More than the socket buffers take, and the peer reads nothing.
    const std::string big(8 * 1024 * 1024, 'x');
    owner->stream.async_write_some(asio::buffer(big), [](boost::system::error_code, std::size_t) {});
    owner->stream.async_flush([owner](boost::system::error_code) {});
    io->run_for(50ms);
    owner.reset();
    ASSERT_FALSE(owner_seen.expired()) << "the flush should still wait";
  }
  io.reset();
  EXPECT_TRUE(owner_seen.expired()) << "the stream and the task waiting on it keep each other";
}

// A WebSocket closed while its writer holds the stream: the message and the
// close frame gathered before the release both reach the page, in order.
TEST(GatheringWebSocket, ACloseFrameGatheredWhileHeldReachesThePage) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  websocket::stream<tcp::socket> page(io);
  std::optional<websocket::stream<GatheringStream>> server;
  std::string received;
  boost::system::error_code end;
  boost::system::error_code close_ec{asio::error::would_block};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        server.emplace(beast::tcp_stream(std::move(socket)));
        co_await server->async_accept(asio::use_awaitable);
        server->next_layer().hold();
        co_await server->async_write(asio::buffer(std::string("last words")), asio::use_awaitable);
        server->async_close(websocket::close_code::normal, [&](boost::system::error_code ec) { close_ec = ec; });
        // The close frame joins the held bytes before they leave.
        for (int i = 0; i < 10; ++i) co_await asio::post(io, asio::use_awaitable);
        co_await server->next_layer().async_release(asio::use_awaitable);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await page.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await page.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        beast::flat_buffer buffer;
        co_await page.async_read(buffer, asio::use_awaitable);
        received = beast::buffers_to_string(buffer.data());
        buffer.clear();
        auto [ec, n] = co_await page.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        end = ec;
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_EQ(received, "last words");
  EXPECT_EQ(end, websocket::error::closed);
  EXPECT_FALSE(close_ec) << close_ec.message();
}

}  // namespace
}  // namespace gathering_stream_test
