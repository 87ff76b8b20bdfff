#include "utils/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include "utils/runtime.hpp"
#include "utils/timeout.hpp"

namespace vantrel::utils {
namespace {

using namespace std::chrono_literals;
using broadcast::RecvError;
using Kind = broadcast::RecvError::Kind;

constexpr RecvError kEmpty{Kind::Empty};
constexpr RecvError kClosed{Kind::Closed};

// Everything try_recv yields until Empty or Closed, errors as negative counts
// so one vector shows values and lags in order.
template <class T>
std::vector<long> drain(broadcast::Receiver<T>& rx) {
  std::vector<long> out;
  for (int i = 0; i < 10000; ++i) {
    auto r = rx.try_recv();
    if (r) {
      out.push_back(*r);
    } else if (r.error().kind == Kind::Lagged) {
      out.push_back(-static_cast<long>(r.error().skipped));
    } else {
      break;
    }
  }
  return out;
}

std::vector<long> iota(long from, long to) {
  std::vector<long> v;
  for (long i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(BroadcastTest, CapacityIsRoundedUpToAPowerOfTwo) {
  struct Case {
    std::size_t requested, effective;
  };
  for (auto [requested, effective] : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{5, 8}, Case{64, 64},
                                      Case{1000, 1024}}) {
    SCOPED_TRACE(requested);
    auto [tx, rx] = broadcast::channel<int>(requested);
    // One more than fits: exactly one is lost, so the ring holds `effective`.
    for (std::size_t i = 0; i <= effective; ++i) ASSERT_TRUE(tx.send(static_cast<int>(i)));
    std::vector<long> expected{-1};
    auto rest = iota(1, static_cast<long>(effective) + 1);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(drain(rx), expected);
  }
}

TEST(BroadcastTest, LaggingReceiverLearnsExactlyHowManyItLost) {
  struct Case {
    std::size_t capacity;
    int read_first;  // values read before the overrun
    int sent;
    std::vector<long> expected;
  };
  const Case cases[] = {
      {2, 0, 3, {-1, 1, 2}},
      {2, 0, 5, {-3, 3, 4}},
      {4, 0, 4, {0, 1, 2, 3}},
      {1, 0, 2, {-1, 1}},
      {4, 2, 9, {-3, 5, 6, 7, 8}},  // reads 0 and 1, then falls behind
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.sent);
    auto [tx, rx] = broadcast::channel<int>(c.capacity);
    int sent = 0;
    for (; sent < c.read_first; ++sent) tx.send(sent);
    for (int i = 0; i < c.read_first; ++i) ASSERT_EQ(rx.try_recv(), i);
    for (; sent < c.sent; ++sent) tx.send(sent);
    EXPECT_EQ(drain(rx), c.expected);
    EXPECT_EQ(rx.try_recv().error(), kEmpty);
  }
}

TEST(BroadcastTest, ClosedOnlyAfterEverythingIsReceived) {
  asio::io_context ctx;
  auto [tx, rx] = broadcast::channel<int>(8);
  std::optional<broadcast::Sender<int>> copy(tx);
  tx.send(1);
  tx.send(2);
  { auto gone = std::move(tx); }
  // A copy still sends, so the channel is open.
  copy->send(3);
  EXPECT_EQ(drain(rx), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(rx.try_recv().error(), kEmpty);

  // A receiver waiting when the last sender goes wakes with Closed.
  std::vector<std::expected<int, RecvError>> got;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    got.push_back(co_await rx.recv());
    got.push_back(co_await rx.recv());
    got.push_back(co_await rx.recv());
  }, asio::detached);
  copy->send(4);
  ctx.poll();
  EXPECT_EQ(got.size(), 1u);  // got 4, now waits
  copy.reset();
  ctx.run_for(10s);  // bounded: a lost wake-up fails instead of hanging
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], 4);
  EXPECT_EQ(got[1], std::unexpected(kClosed));
  EXPECT_EQ(got[2], std::unexpected(kClosed));
  EXPECT_EQ(rx.try_recv().error(), kClosed);
}

TEST(BroadcastTest, SendWithoutReceiversFailsAndGivesTheValueBack) {
  auto [tx, rx] = broadcast::channel<std::shared_ptr<int>>(4);
  EXPECT_TRUE(tx.has_receivers());
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.has_receivers());
  auto v = std::make_shared<int>(5);
  auto r = tx.send(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, v);
  EXPECT_EQ(v.use_count(), 2);  // the channel kept nothing

  auto late = tx.subscribe();
  EXPECT_TRUE(tx.has_receivers());
  EXPECT_EQ(tx.send(v), 1u);
  EXPECT_EQ(late.try_recv(), v);
}

TEST(BroadcastTest, SubscribersSeeOnlyLaterValues) {
  auto [tx, rx] = broadcast::channel<int>(8);
  tx.send(1);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  auto rx3 = rx2.resubscribe();
  EXPECT_EQ(tx.receiver_count(), 3u);
  EXPECT_EQ(tx.send(3), 3u);
  EXPECT_EQ(drain(rx), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(drain(rx2), (std::vector<long>{2, 3}));
  EXPECT_EQ(drain(rx3), (std::vector<long>{3}));
  { auto gone = std::move(rx3); }
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(BroadcastTest, SlotValuesAreReleasedOnceNoReceiverNeedsThem) {
  auto [tx, rx] = broadcast::channel<std::shared_ptr<int>>(4);
  auto rx2 = tx.subscribe();

  // Read by every receiver.
  auto a = std::make_shared<int>(1);
  std::weak_ptr<int> wa = a;
  tx.send(std::move(a));
  (void)rx.try_recv();
  EXPECT_FALSE(wa.expired());  // rx2 has not read it
  (void)rx2.try_recv();
  EXPECT_TRUE(wa.expired());

  // A receiver leaving lets go of what it had not read.
  auto b = std::make_shared<int>(2);
  std::weak_ptr<int> wb = b;
  tx.send(std::move(b));
  (void)rx.try_recv();
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(wb.expired());

  // Overwritten while unread.
  std::weak_ptr<int> wc;
  for (int i = 0; i < 5; ++i) {
    auto c = std::make_shared<int>(i);
    if (i == 0) wc = c;
    tx.send(std::move(c));
  }
  EXPECT_TRUE(wc.expired());
}

TEST(BroadcastTest, WakingAReceiverDoesNotRunItInsideSend) {
  asio::io_context ctx;
  auto [tx, rx] = broadcast::channel<int>(4);
  std::optional<int> got;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { got = (co_await rx.recv()).value_or(-1); }, asio::detached);
  ctx.poll();  // parked
  tx.send(9);
  EXPECT_FALSE(got);
  ctx.run_for(10s);  // bounded: a lost wake-up fails instead of hanging
  EXPECT_EQ(got, 9);
}

TEST(BroadcastTest, CancelledReceiveLosesNothing) {
  asio::io_context ctx;
  auto [tx, rx] = broadcast::channel<int>(4);
  std::vector<std::optional<std::expected<int, RecvError>>> got;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    got.push_back(co_await with_timeout(rx.recv(), 5ms));
    tx.send(7);  // no stale waiter left to wake
    got.push_back(co_await with_timeout(rx.recv(), 5s));
  }, asio::detached);
  ctx.run_for(10s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].has_value());
  ASSERT_TRUE(got[1].has_value());
  EXPECT_EQ(*got[1], 7);

  // Cancelled through a signal, as a shutdown would: operation_aborted.
  ctx.restart();
  asio::cancellation_signal stop;
  boost::system::error_code error;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { (void)co_await rx.recv(); },
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const boost::system::system_error& s) {
                     error = s.code();
                   }
                 }));
  ctx.poll();
  stop.emit(asio::cancellation_type::terminal);
  ctx.run_for(10s);  // bounded: a lost wake-up fails instead of hanging
  EXPECT_EQ(error, asio::error::operation_aborted);
  tx.send(8);
  EXPECT_EQ(rx.try_recv(), 8);
}

// Receivers on a four-thread runtime, fed by sender threads. Each receiver
// checks what it gets against what was sent.
struct Load {
  int senders;
  int per_sender;
  std::size_t capacity;
  int receivers;
};

struct Tally {
  std::uint64_t delivered = 0;
  std::uint64_t skipped = 0;
  bool in_order = true;
};

std::vector<Tally> run_load(const Load& load) {
  std::vector<Tally> tallies(static_cast<std::size_t>(load.receivers));
  std::vector<std::future<void>> done;
  Runtime rt({.io_threads = 4, .blocking_threads = 1});
  auto [tx, rx] = broadcast::channel<std::uint64_t>(load.capacity);
  std::vector<broadcast::Receiver<std::uint64_t>> rxs;
  for (int i = 1; i < load.receivers; ++i) rxs.push_back(tx.subscribe());
  rxs.push_back(std::move(rx));

  for (std::size_t i = 0; i < rxs.size(); ++i) {
    std::promise<void> p;
    done.push_back(p.get_future());
    // Values are sender << 32 | sequence; one sender's values must come in
    // order, and with one sender, skipped counts must add up exactly.
    spawn(rt.executor(), [](broadcast::Receiver<std::uint64_t> r, Tally& t, int senders,
                            std::promise<void> finished) -> asio::awaitable<void> {
      std::vector<std::uint64_t> next(senders, 0);
      std::uint64_t position = 0;
      for (;;) {
        auto v = co_await r.recv();
        if (!v) {
          if (v.error().kind == Kind::Closed) break;
          t.skipped += v.error().skipped;
          position += v.error().skipped;
          continue;
        }
        std::uint64_t s = *v >> 32, seq = *v & 0xffffffffu;
        if (senders == 1 ? seq != position : seq < next[s]) t.in_order = false;
        next[s] = seq + 1;
        ++position;
        ++t.delivered;
      }
      finished.set_value();
    }(std::move(rxs[i]), tallies[i], load.senders, std::move(p)));
  }

  std::vector<std::thread> threads;
  for (int s = 0; s < load.senders; ++s) {
    threads.emplace_back([tx = tx, s, n = load.per_sender]() mutable {
      for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(n); ++i) tx.send(std::uint64_t(s) << 32 | i);
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : threads) t.join();
  for (auto& f : done) EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  return tallies;
}

TEST(BroadcastTest, ReceiversOnSeveralThreadsGetEverythingInOrder) {
  // Room for every value: nobody may lag.
  Load load{.senders = 2, .per_sender = 10000, .capacity = 32768, .receivers = 4};
  for (const Tally& t : run_load(load)) {
    EXPECT_TRUE(t.in_order);
    EXPECT_EQ(t.delivered, 20000u);
    EXPECT_EQ(t.skipped, 0u);
  }
}

TEST(BroadcastTest, LagCountsAddUpUnderLoad) {
  // A small ring and a fast sender: receivers lag, but every value is either
  // delivered in order or counted as skipped.
  Load load{.senders = 1, .per_sender = 50000, .capacity = 16, .receivers = 3};
  for (const Tally& t : run_load(load)) {
    EXPECT_TRUE(t.in_order);
    EXPECT_EQ(t.delivered + t.skipped, 50000u);
  }
}

TEST(BroadcastTest, TimeoutsRacingSendsLoseNothing) {
  // Receive windows so short that most waits end in cancellation just as a
  // send wakes them: no value may be lost or repeated, nothing may crash.
  constexpr std::uint64_t kValues = 4000;
  std::vector<std::future<std::uint64_t>> done;
  Runtime rt({.io_threads = 4, .blocking_threads = 1});
  auto [tx, rx] = broadcast::channel<std::uint64_t>(32768);
  std::vector<broadcast::Receiver<std::uint64_t>> rxs;
  for (int i = 0; i < 3; ++i) rxs.push_back(tx.subscribe());
  rxs.push_back(std::move(rx));
  auto receive = [](broadcast::Receiver<std::uint64_t> r, std::promise<std::uint64_t> p) -> asio::awaitable<void> {
    std::uint64_t expected = 0;
    for (;;) {
      auto v = co_await with_timeout(r.recv(), 1us);
      if (!v) continue;
      if (!*v) break;  // Closed
      if (**v != expected) break;
      ++expected;
    }
    p.set_value(expected);
  };
  for (auto& each : rxs) {
    std::promise<std::uint64_t> received;
    done.push_back(received.get_future());
    spawn(rt.executor(), receive(std::move(each), std::move(received)));
  }
  std::thread sender([tx = std::move(tx)]() mutable {
    for (std::uint64_t i = 0; i < kValues; ++i) {
      tx.send(i);
      if (i % 16 == 0) std::this_thread::yield();
    }
  });
  sender.join();
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(f.get(), kValues);
  }
}

// ---- Feeds -----------------------------------------------------------------

// Everything a feed's try_recv yields until Empty or Closed, losses as negative
// counts, as drain() does for a receiver.
template <class T>
std::vector<long> drain(broadcast::Feed<T>& feed) {
  std::vector<long> out;
  std::deque<T> batch;
  for (int i = 0; i < 10000; ++i) {
    auto r = feed.try_recv(batch);
    if (r) {
      out.insert(out.end(), batch.begin(), batch.end());
    } else if (r.error().kind == Kind::Lagged) {
      out.push_back(-static_cast<long>(r.error().skipped));
    } else {
      break;
    }
  }
  return out;
}

TEST(BroadcastFeedTest, AFeedGetsEverythingTheRingCouldNotHoldWhileRingReceiversLag) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto ring = tx.subscribe();
  auto feed = std::move(rx).into_feed(100);
  EXPECT_EQ(tx.receiver_count(), 2u);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(tx.send(i), 2u);
  EXPECT_EQ(drain(feed), iota(0, 50));
  std::vector<long> behind{-46};
  for (long v : iota(46, 50)) behind.push_back(v);
  EXPECT_EQ(drain(ring), behind);
  std::deque<int> batch;
  EXPECT_EQ(feed.try_recv(batch).error(), kEmpty);
}

TEST(BroadcastFeedTest, AFeedPastItsLimitLosesTheOldestAndLearnsHowMany) {
  struct Case {
    std::size_t capacity;
    int before;  // sent while still a receiver of the ring
    std::size_t limit;
    int sent;  // in all
    std::vector<long> expected;
  };
  const Case cases[] = {
      {16, 0, 5, 5, {0, 1, 2, 3, 4}},
      {16, 0, 3, 5, {-2, 2, 3, 4}},
      {16, 0, 0, 3, {-2, 2}},           // a limit of 0 keeps one
      {4, 10, 100, 12, {-6, 6, 7, 8, 9, 10, 11}},  // the ring had lost six already
      {16, 6, 2, 8, {-6, 6, 7}},        // kept from the ring, then over the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.before << "/" << c.limit << "/" << c.sent);
    auto [tx, rx] = broadcast::channel<int>(c.capacity);
    int sent = 0;
    for (; sent < c.before; ++sent) tx.send(sent);
    auto feed = std::move(rx).into_feed(c.limit);
    for (; sent < c.sent; ++sent) tx.send(sent);
    EXPECT_EQ(drain(feed), c.expected);
  }
}

TEST(BroadcastFeedTest, AWaitingFeedIsWokenOutsideSendAndClosedOnceDrained) {
  asio::io_context ctx;
  auto [tx, rx] = broadcast::channel<int>(4);
  auto feed = std::move(rx).into_feed(16);
  std::vector<std::vector<int>> got;
  std::optional<RecvError> end;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    std::deque<int> batch;
    for (;;) {
      auto r = co_await feed.recv(batch);
      if (!r) {
        end = r.error();
        co_return;
      }
      got.emplace_back(batch.begin(), batch.end());
    }
  }, asio::detached);
  ctx.poll();  // parked
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(got.empty());
  ctx.poll();
  tx.send(3);
  { auto gone = std::move(tx); }
  ctx.run_for(10s);  // bounded: a lost wake-up fails instead of hanging
  EXPECT_EQ(got, (std::vector<std::vector<int>>{{1, 2}, {3}}));
  EXPECT_EQ(end, kClosed);
}

TEST(BroadcastFeedTest, ValuesForFeedsAloneLeaveTheRingAsItWas) {
  auto [tx, rx] = broadcast::channel<std::shared_ptr<int>>(2);
  auto feed = std::move(rx).into_feed(8);
  auto v = std::make_shared<int>(1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.send(v), 1u);
  EXPECT_EQ(v.use_count(), 6);  // the caller's and the feed's five, none in the ring
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error(), kEmpty);
  tx.send(std::make_shared<int>(2));
  auto got = late.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, 2);
  { auto gone = std::move(feed); }
  EXPECT_EQ(v.use_count(), 1);
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto gone = std::move(late); }
  EXPECT_FALSE(tx.has_receivers());
  EXPECT_FALSE(tx.send(v));
}

TEST(BroadcastFeedTest, AFeedOnARuntimeGetsEverySendOfSeveralThreadsInOrder) {
  constexpr int kSenders = 2;
  constexpr std::uint64_t kPerSender = 20000;
  Runtime rt({.io_threads = 4, .blocking_threads = 1});
  // A ring far smaller than what is sent.
  auto [tx, rx] = broadcast::channel<std::uint64_t>(16);
  auto feed = std::move(rx).into_feed(1 << 20);
  std::promise<Tally> result;
  auto done = result.get_future();
  spawn(rt.executor(), [](broadcast::Feed<std::uint64_t> f, std::promise<Tally> p) -> asio::awaitable<void> {
    Tally t;
    std::vector<std::uint64_t> next(kSenders, 0);
    std::deque<std::uint64_t> batch;
    for (;;) {
      auto r = co_await f.recv(batch);
      if (!r) {
        if (r.error().kind == Kind::Closed) break;
        t.skipped += r.error().skipped;
        continue;
      }
      for (std::uint64_t v : batch) {
        if ((v & 0xffffffffu) != next[v >> 32]) t.in_order = false;
        next[v >> 32] = (v & 0xffffffffu) + 1;
        ++t.delivered;
      }
    }
    p.set_value(t);
  }(std::move(feed), std::move(result)));
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([tx = tx, s]() mutable {
      for (std::uint64_t i = 0; i < kPerSender; ++i) tx.send(std::uint64_t(s) << 32 | i);
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : threads) t.join();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const Tally t = done.get();
  EXPECT_TRUE(t.in_order);
  EXPECT_EQ(t.delivered, kSenders * kPerSender);
  EXPECT_EQ(t.skipped, 0u);
}

}  // namespace
}  // namespace vantrel::utils
