#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "utils/io_error.hpp"
#include "utils/stream.hpp"

namespace vantrel::utils {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::run_until_done;
using testing_support::text;

const std::string kTimedOutText = "Connection timed out (os error 110)";

void expect_timed_out(const ProxyError& e) {
  EXPECT_EQ(e.cause(), ErrorCause::timed_out) << e;
  EXPECT_TRUE(e.is_timeout());
  EXPECT_EQ(e, deadline_passed());
  EXPECT_EQ(e.text(), kTimedOutText);
}

// The same checks over both kinds of stream with a clock of their own.
struct StreamPair {
  BoxedStream client;
  BoxedStream server;
};

class DeadlineTest : public ::testing::TestWithParam<bool> {
 protected:
  DeadlineTest() {
    if (GetParam()) {
      auto [c, s] = test::tcp_pair(io);
      pair = {make_tcp_stream(std::move(c)), make_tcp_stream(std::move(s))};
    } else {
      auto [c, s] = make_duplex(io.get_executor(), 4096);
      pair = {std::move(c), std::move(s)};
    }
  }

  asio::io_context io;
  StreamPair pair;
};

INSTANTIATE_TEST_SUITE_P(Streams, DeadlineTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Duplex"; });

TEST_P(DeadlineTest, AReadThatOutlivesTheDeadlineTimesOutAndTheStreamStaysUsable) {
  EngineStream& server = *pair.server;
  server.expires_after(20ms);
  std::uint8_t buf[8];
  auto r = run_until_done(io, server.read_some(buf));
  ASSERT_FALSE(r);
  expect_timed_out(r.error());
  // Until a new deadline every operation fails at once, peeks included.
  auto again = run_until_done(io, server.peek(buf));
  ASSERT_FALSE(again);
  expect_timed_out(again.error());

  // Not closed behind the caller's back: with the deadline lifted the bytes arrive.
  server.expires_never();
  ASSERT_TRUE(run_until_done(io, pair.client->write_all("late")));
  auto n = run_until_done(io, server.read_some(buf));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(text(std::span(buf, *n)), "late");
}

TEST_P(DeadlineTest, ADeadlineSetAgainBeforeItPassesNoLongerCounts) {
  EngineStream& server = *pair.server;
  // Already passed, but replaced before the timer's handler could run.
  server.expires_after(0ms);
  server.expires_after(1h);
  ASSERT_TRUE(run_until_done(io, pair.client->write_all("ab")));
  std::uint8_t two[2];
  ASSERT_TRUE(run_until_done(io, server.read_exact(two)));
  EXPECT_EQ(text(two), "ab");

  // A deadline that did pass is lifted by the next one set.
  server.expires_after(1ms);
  std::uint8_t buf[4];
  auto timed_out = run_until_done(io, server.read_some(buf));
  ASSERT_FALSE(timed_out);
  expect_timed_out(timed_out.error());
  server.expires_after(1h);
  ASSERT_TRUE(run_until_done(io, pair.client->write_all("c")));
  auto n = run_until_done(io, server.read_some(buf));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
}

Awaitable<Result<void>> write_after(EngineStream& stream, std::chrono::milliseconds delay, std::string text) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return co_await stream.write_all(std::string_view(text));
}

TEST_P(DeadlineTest, AClearedDeadlineNeverFiresAndALaterOneStillBounds) {
  EngineStream& server = *pair.server;
  std::uint8_t buf[4];
  // Cleared before it passed: a read that lasts beyond it waits for its bytes.
  server.expires_after(10ms);
  server.expires_never();
  auto [n, written] = run_until_done(io, server.read_some(buf) && write_after(*pair.client, 60ms, "x"));
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);

  // Set again while the first was pending: the second one ends the read, be
  // it later or earlier.
  struct Reset {
    std::chrono::milliseconds first;
    std::chrono::milliseconds second;
  };
  for (const Reset& c : {Reset{10ms, 80ms}, Reset{std::chrono::hours(1), 20ms}}) {
    const auto start = std::chrono::steady_clock::now();
    server.expires_after(c.first);
    server.expires_after(c.second);
    auto r = run_until_done(io, server.read_some(buf));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    expect_timed_out(r.error());
    EXPECT_GE(took, c.second);
    EXPECT_LT(took, c.second + 5s);
  }
}

TEST_P(DeadlineTest, AWriteBlockedByAFullPeerTimesOut) {
  EngineStream& client = *pair.client;
  // The server never reads: the kernel's buffers (or the duplex's) fill up.
  const std::vector<std::uint8_t> lots(64 << 20, 'x');
  client.expires_after(50ms);
  auto r = run_until_done(io, client.write_all(lots));
  ASSERT_FALSE(r);
  expect_timed_out(r.error());
}

TEST_P(DeadlineTest, AGatherWriteArrivesInOrder) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body(100'000, 'b');
  const std::array<asio::const_buffer, 4> pieces = {asio::buffer(head), asio::const_buffer(), asio::buffer(body),
                                                    asio::buffer(std::string_view("end"))};
  std::string got;
  auto receive = [&]() -> asio::awaitable<bool> {
    std::uint8_t buf[4096];
    while (got.size() < head.size() + body.size() + 3) {
      auto n = co_await pair.server->read_some(buf);
      if (!n || *n == 0) co_return false;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    co_return true;
  };
  const std::span<const asio::const_buffer> all(pieces);
  auto both = [&]() -> asio::awaitable<std::tuple<Result<void>, bool>> {
    co_return co_await (pair.client->write_all(all) && receive());
  };
  auto [written, received] = run_until_done(io, both());
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(received);
  EXPECT_TRUE(got == head + body + "end");
}

TEST(TcpDeadlineTest, AConnectIsBoundedAndReportsItsCause) {
  asio::io_context io;
  asio::ip::tcp::acceptor listening(io, {asio::ip::address_v4::loopback(), 0});
  const auto open_port = listening.local_endpoint();
  asio::ip::tcp::endpoint closed_port;
  {
    asio::ip::tcp::acceptor gone(io, {asio::ip::address_v4::loopback(), 0});
    closed_port = gone.local_endpoint();
  }

  TcpStream refused(io.get_executor());
  refused.expires_after(5s);
  auto r = run_until_done(io, refused.connect(closed_port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errno_error(ECONNREFUSED));
  EXPECT_EQ(r.error().cause(), ErrorCause::refused);

  TcpStream connected(io.get_executor());
  connected.expires_after(5s);
  auto ok = run_until_done(io, connected.connect(open_port));
  ASSERT_TRUE(ok) << ok.error();
  connected.expires_never();
  // A deadline that passed before the connect started ends it at once.
  TcpStream late(io.get_executor());
  late.expires_after(0ms);
  auto connect_late = [&]() -> asio::awaitable<Result<void>> {
    asio::steady_timer pause(io, 1ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_return co_await late.connect(open_port);
  };
  auto never = run_until_done(io, connect_late());
  ASSERT_FALSE(never);
  expect_timed_out(never.error());
}

TEST(TcpDeadlineTest, AMovedStreamKeepsItsDeadline) {
  // A moved stream's timer cancels the new owner's operations (TLS takes the
  // stream it runs over this way).
  asio::io_context io;
  auto [c, s] = test::tcp_pair(io);
  TcpStream first(std::move(s));
  first.expires_after(20ms);
  TcpStream moved(std::move(first));
  std::uint8_t buf[4];
  auto r = run_until_done(io, moved.read_some(buf));
  ASSERT_FALSE(r);
  expect_timed_out(r.error());
}


// Deadlines set and lifted between operations on many threads: the timer fires
// on one thread while the owner starts the next operation, or frees the
// stream, on another. Every read ends with its bytes or with the time-out,
// none waits past its deadline, and none is cut short by a deadline already
// lifted.
TEST(TcpDeadlineTest, DeadlinesBetweenOperationsOnManyThreads) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  constexpr int kPairs = 24;
  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  std::atomic<int> left{kPairs};
  std::promise<void> all_done;

  auto run_pair = [&](asio::ip::tcp::socket a, asio::ip::tcp::socket b) -> asio::awaitable<void> {
    auto client = make_tcp_stream(std::move(a));
    auto server = make_tcp_stream(std::move(b));
    std::uint8_t buf[8];
    for (int round = 0; round < kRounds; ++round) {
      const bool silent = round % 2 == 1;
      // A short deadline that passes, or a long one the bytes beat.
      server->expires_after(silent ? 1ms : 1h);
      if (!silent) {
        auto written = co_await client->write_all("x");
        if (!written) ++wrong;
      }
      auto n = co_await server->read_some(buf);
      server->expires_never();
      if (silent ? (n || !n.error().is_timeout()) : (!n || *n != 1)) ++wrong;
    }
    // The stream goes right after its last deadline was lifted.
    server.reset();
    if (left.fetch_sub(1) == 1) all_done.set_value();
  };
  for (int i = 0; i < kPairs; ++i) {
    auto [a, b] = test::tcp_pair(io);
    asio::co_spawn(io, run_pair(std::move(a), std::move(b)), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  const auto status = all_done.get_future().wait_for(30s);
  work.reset();
  if (status != std::future_status::ready) io.stop();
  for (auto& t : threads) t.join();
  ASSERT_EQ(status, std::future_status::ready) << left << " pairs still waiting";
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace vantrel::utils
