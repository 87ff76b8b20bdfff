#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/bytes.hpp"
#include "support/async_test.hpp"
#include "utils/io_error.hpp"
#include "utils/stream.hpp"

namespace vantrel::utils {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using test::run_until_done;

using testing_support::text;

class TcpStreamTest : public ::testing::Test {
 protected:
  TcpStreamTest() {
    auto [c, s] = test::tcp_pair(io);
    client = make_tcp_stream(std::move(c));
    server = make_tcp_stream(std::move(s));
  }

  asio::io_context io;
  BoxedStream client;
  BoxedStream server;
};

TEST_F(TcpStreamTest, WritesAreReadInOrderAndReadExactFills) {
  ASSERT_TRUE(run_until_done(io, client->write_all("hello world")));
  std::uint8_t five[5];
  ASSERT_TRUE(run_until_done(io, server->read_exact(five)));
  EXPECT_EQ(text(five), "hello");
  std::uint8_t rest[6];
  ASSERT_TRUE(run_until_done(io, server->read_exact(rest)));
  EXPECT_EQ(text(rest), " world");
  EXPECT_NE(server->tcp_socket(), nullptr);
  EXPECT_EQ(server->tls_details(), nullptr);
}

TEST_F(TcpStreamTest, ReadExactPastTheEndIsEarlyEofAndTheEndStays) {
  ASSERT_TRUE(run_until_done(io, client->write_all("abc")));
  client->close();
  std::uint8_t buf[5];
  auto r = run_until_done(io, server->read_exact(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), early_eof());
  EXPECT_EQ(r.error().to_string(), "IO error: early eof");
  // The end is final: asking again answers at once instead of waiting for a
  // readiness event that never comes.
  for (int i = 0; i < 3; ++i) {
    auto n = run_until_done(io, server->read_some(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
  auto peeked = run_until_done(io, server->peek(buf));
  ASSERT_TRUE(peeked);
  EXPECT_EQ(*peeked, 0u);
  EXPECT_EQ(run_until_done(io, server->read_exact(buf)).error(), early_eof());
}

TEST_F(TcpStreamTest, PeekWaitsForDataAndDoesNotConsume) {
  std::uint8_t peeked[16] = {};
  // The peek starts before anything was sent and must wait for the write.
  auto both = [&]() -> asio::awaitable<std::tuple<Result<std::size_t>, Result<void>>> {
    co_return co_await (server->peek(peeked) && client->write_all("GET / HTTP/1.1\r\n"));
  };
  auto [n, written] = run_until_done(io, both());
  ASSERT_TRUE(written);
  ASSERT_TRUE(n);
  ASSERT_GE(*n, 1u);
  EXPECT_EQ(text({peeked, *n}), std::string("GET / HTTP/1.1\r\n").substr(0, *n));

  std::uint8_t again[16];
  auto m = run_until_done(io, server->peek(again));
  ASSERT_TRUE(m);
  EXPECT_GE(*m, *n);
  std::uint8_t all[16];
  ASSERT_TRUE(run_until_done(io, server->read_exact(all)));
  EXPECT_EQ(text(all), "GET / HTTP/1.1\r\n");

  client->close();
  auto at_end = run_until_done(io, server->peek(again));
  ASSERT_TRUE(at_end);
  EXPECT_EQ(*at_end, 0u);
}

TEST_F(TcpStreamTest, TryPeekAnswersOnlyWhatIsThereWithoutWaiting) {
  std::uint8_t buf[8] = {};
  EXPECT_FALSE(server->try_peek(buf).has_value()) << "nothing sent yet: it would have to wait";
  ASSERT_TRUE(run_until_done(io, client->write_all("GET ")));
  // The bytes cross loopback at once, but give the kernel a bounded moment.
  std::optional<Result<std::size_t>> peeked;
  for (int i = 0; i < 1000 && !peeked; ++i) peeked = server->try_peek(buf);
  ASSERT_TRUE(peeked && *peeked);
  EXPECT_EQ(text({buf, **peeked}), "GET ");
  std::uint8_t read[4];
  ASSERT_TRUE(run_until_done(io, server->read_exact(read)));
  EXPECT_EQ(text(read), "GET ") << "try_peek consumed nothing";
  client->close();
  std::optional<Result<std::size_t>> at_end;
  for (int i = 0; i < 1000 && !at_end; ++i) at_end = server->try_peek(buf);
  ASSERT_TRUE(at_end && *at_end);
  EXPECT_EQ(**at_end, 0u);
  // A later async read answers from the remembered end instead of waiting.
  auto n = run_until_done(io, server->read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(TcpStreamTest, HalfCloseEndsOneDirectionOnly) {
  ASSERT_TRUE(run_until_done(io, client->write_all("request")));
  ASSERT_TRUE(run_until_done(io, client->shutdown_write()));
  std::uint8_t req[7];
  ASSERT_TRUE(run_until_done(io, server->read_exact(req)));
  std::uint8_t buf[8];
  auto end = run_until_done(io, server->read_some(buf));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  ASSERT_TRUE(run_until_done(io, server->write_all("reply")));
  ASSERT_TRUE(run_until_done(io, server->flush()));
  std::uint8_t reply[5];
  ASSERT_TRUE(run_until_done(io, client->read_exact(reply)));
  EXPECT_EQ(text(reply), "reply");
}

// Stopped reading, a stream ends a read that waits as at the peer's end, and
// every later one at once, also where the peer's bytes have arrived (through
// the engines' reads and the layered read a TLS stream uses alike); what was
// read is still answered. A cut ends the writes too. The reference the stream
// hands out outlives it and then names nothing.
TEST_F(TcpStreamTest, StoppedReadingEndsReadsButNotWritesAndACutEndsBoth) {
  TcpStream& tcp = *server->plain_tcp();
  std::shared_ptr<TcpStreamRef> ref = tcp.reference();
  EXPECT_EQ(ref->stream, &tcp);
  EXPECT_FALSE(server->reading_stopped());
  std::uint8_t buf[16];
  auto waiting = [&]() -> asio::awaitable<Result<std::size_t>> { co_return co_await server->read_some(buf); };
  auto stop_soon = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    tcp.stop_reading();
  };
  auto both = run_until_done(io, [&]() -> asio::awaitable<Result<std::size_t>> {
    // With one side void, the pair's result is the other side's.
    co_return co_await (waiting() && stop_soon());
  }());
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, 0u);
  EXPECT_TRUE(server->reading_stopped());

  ASSERT_TRUE(run_until_done(io, client->write_all("next request")));
  ASSERT_TRUE(run_until_done(io, client->flush()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto later = run_until_done(io, server->read_some(buf));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 0u);
  boost::system::error_code layered;
  run_until_done(io, [&]() -> asio::awaitable<void> {
    co_await tcp.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, layered));
  }());
  EXPECT_EQ(layered, asio::error::eof);

  ASSERT_TRUE(run_until_done(io, server->write_all("answer")));
  std::uint8_t answer[6];
  ASSERT_TRUE(run_until_done(io, client->read_exact(answer)));
  EXPECT_EQ(text(answer), "answer");

  tcp.cut();
  Result<void> written;
  for (int i = 0; i < 100 && written; ++i) written = run_until_done(io, server->write_all(std::string(64 * 1024, 'x')));
  EXPECT_FALSE(written);
  server.reset();
  EXPECT_EQ(ref->stream, nullptr);
}

TEST_F(TcpStreamTest, WriteToAResetPeerFails) {
  // Linger 0 makes the close a reset.
  server->tcp_socket()->set_option(asio::socket_base::linger(true, 0));
  server->close();
  std::string chunk(64 * 1024, 'x');
  Result<void> r;
  for (int i = 0; i < 100 && r; ++i) r = run_until_done(io, client->write_all(chunk));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProxyError::Kind::Io);
  EXPECT_TRUE(r.error().is_client_disconnect()) << r.error();
}

TEST_F(TcpStreamTest, EmptyBuffersCompleteAtOnce) {
  auto n = run_until_done(io, server->read_some({}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(run_until_done(io, server->read_exact({})));
  EXPECT_TRUE(run_until_done(io, client->write_all(std::string_view())));
}

}  // namespace
}  // namespace vantrel::utils
