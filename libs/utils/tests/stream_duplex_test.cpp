#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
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

TEST(DuplexStreamTest, CarriesBytesBothWaysAndHalfCloseEndsOneDirection) {
  asio::io_context io;
  auto [a, b] = make_duplex(io.get_executor(), 1024);
  ASSERT_TRUE(run_until_done(io, a->write_all("ping")));
  ASSERT_TRUE(run_until_done(io, a->shutdown_write()));
  std::uint8_t buf[16];
  auto n = run_until_done(io, b->read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(text({buf, *n}), "ping");
  auto end = run_until_done(io, b->read_some(buf));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  // The other direction still works, and a write after our own half-close fails.
  ASSERT_TRUE(run_until_done(io, b->write_all("pong")));
  std::uint8_t pong[4];
  ASSERT_TRUE(run_until_done(io, a->read_exact(pong)));
  EXPECT_EQ(text(pong), "pong");
  auto late = run_until_done(io, a->write_all("x"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), errno_error(EPIPE));
}

TEST(DuplexStreamTest, AWriterWaitsWhileThePeersBufferIsFull) {
  asio::io_context io;
  auto [a, b] = make_duplex(io.get_executor(), 8);
  const std::string payload = "0123456789abcdefghij";  // 20 bytes through an 8-byte buffer
  bool written = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto r = co_await a->write_all(payload);
        EXPECT_TRUE(r);
        written = true;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(written);

  std::uint8_t first[8];
  ASSERT_TRUE(run_until_done(io, b->read_exact(first)));
  io.poll();
  EXPECT_FALSE(written) << "12 bytes still do not fit";

  std::uint8_t rest[12];
  ASSERT_TRUE(run_until_done(io, b->read_exact(rest)));
  io.poll();
  EXPECT_TRUE(written);
  EXPECT_EQ(text(first) + text(rest), payload);
}

TEST(DuplexStreamTest, ClosingOneEndBreaksThePeersWritesAndEndsItsReads) {
  struct Case {
    const char* name;
    bool writer_waiting;  // the peer's write is parked on a full buffer when the close comes
  };
  for (const Case c : {Case{"idle peer", false}, Case{"waiting writer", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = make_duplex(io.get_executor(), 4);
    std::optional<Result<void>> parked;
    if (c.writer_waiting) {
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { parked = co_await b->write_all("more than four"); }, asio::detached);
      io.poll();
      ASSERT_FALSE(parked.has_value());
    }
    a->close();
    if (c.writer_waiting) {
      io.poll();
      ASSERT_TRUE(parked.has_value());
      ASSERT_FALSE(*parked);
      EXPECT_EQ(parked->error(), errno_error(EPIPE));
    }
    auto w = run_until_done(io, b->write_all("x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), errno_error(EPIPE));
    EXPECT_TRUE(w.error().is_client_disconnect());
    std::uint8_t buf[4];
    auto r = run_until_done(io, b->read_some(buf));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
  }
}

TEST(DuplexStreamTest, PeekWaitsAndLeavesTheBytes) {
  asio::io_context io;
  auto [a, b] = make_duplex(io.get_executor());
  std::uint8_t peeked[8];
  auto both = [&]() -> asio::awaitable<std::tuple<Result<std::size_t>, Result<void>>> {
    co_return co_await (b->peek(peeked) && a->write_all("\x16\x03\x01"));
  };
  auto [n, w] = run_until_done(io, both());
  ASSERT_TRUE(w);
  ASSERT_TRUE(n);
  EXPECT_EQ(text({peeked, *n}), "\x16\x03\x01");
  std::uint8_t read[3];
  ASSERT_TRUE(run_until_done(io, b->read_exact(read)));
  EXPECT_EQ(text(read), "\x16\x03\x01");
}

TEST(DuplexStreamTest, ACancelledReadLeavesTheStreamUsable) {
  asio::io_context io;
  auto [a, b] = make_duplex(io.get_executor());
  std::uint8_t buf[8];
  auto timed = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    auto which = co_await (b->read_some(buf) || timer.async_wait(asio::use_awaitable));
    co_return which.index();
  };
  EXPECT_EQ(run_until_done(io, timed()), 1u);  // the timer won
  ASSERT_TRUE(run_until_done(io, a->write_all("late")));
  auto n = run_until_done(io, b->read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(text({buf, *n}), "late");
}

TEST(DuplexStreamTest, OneReaderAtATime) {
  asio::io_context io;
  auto [a, b] = make_duplex(io.get_executor());
  std::uint8_t one[1];
  std::uint8_t two[1];
  auto both = [&]() -> asio::awaitable<std::tuple<Result<std::size_t>, Result<std::size_t>>> {
    co_return co_await (b->read_some(one) && b->read_some(two));
  };
  auto spawned = asio::co_spawn(io, both(), asio::use_future);
  io.poll();
  a->close();  // ends the first read
  io.poll();
  ASSERT_EQ(spawned.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto [r1, r2] = spawned.get();
  const bool one_refused = !r1 || !r2;
  EXPECT_TRUE(one_refused) << "a second concurrent read is refused, not queued";
}

TEST(DuplexStreamTest, FullDuplexTransferAcrossThreads) {
  asio::io_context io;
  auto [a, b] = make_duplex(io.get_executor(), 1000);
  std::string forward(300'000, '\0');
  std::string backward(200'000, '\0');
  for (std::size_t i = 0; i < forward.size(); ++i) forward[i] = static_cast<char>(i * 7);
  for (std::size_t i = 0; i < backward.size(); ++i) backward[i] = static_cast<char>(i * 13);

  auto pump = [](EngineStream& from, EngineStream& to, const std::string& data) -> asio::awaitable<std::string> {
    auto send = [&]() -> asio::awaitable<bool> {
      for (std::size_t off = 0; off < data.size(); off += 777) {
        const auto written = co_await from.write_all(std::string_view(data).substr(off, 777));
        if (!written) co_return false;
      }
      const auto closed = co_await from.shutdown_write();
      co_return closed.has_value();
    };
    auto receive = [&]() -> asio::awaitable<std::string> {
      std::string got;
      std::uint8_t buf[500];
      for (;;) {
        auto n = co_await to.read_some(buf);
        if (!n || *n == 0) co_return got;
        got.append(reinterpret_cast<const char*>(buf), *n);
      }
    };
    auto [sent, got] = co_await (send() && receive());
    EXPECT_TRUE(sent);
    co_return got;
  };
  auto fwd = asio::co_spawn(io, pump(*a, *b, forward), asio::use_future);
  auto bwd = asio::co_spawn(io, pump(*b, *a, backward), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  const bool done = fwd.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                    bwd.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!done) io.stop();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(fwd.get() == forward);
  EXPECT_TRUE(bwd.get() == backward);
}

}  // namespace
}  // namespace vantrel::utils
