#include "utils/async_mutex.hpp"
#include "utils/async_rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "utils/runtime.hpp"
#include "utils/timeout.hpp"

namespace vantrel::utils {
namespace {

using namespace std::chrono_literals;

// How a spawned task ended: still running, finished, or with which error.
struct Outcome {
  bool done = false;
  boost::system::error_code error;
  std::string other;
};

auto record(Outcome& o) {
  return [&o](std::exception_ptr e) {
    o.done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
      o.error = s.code();
    } catch (const std::exception& x) {
      o.other = x.what();
    }
  };
}

// Runs `tasks` copies of `body` on a four-thread runtime and waits (bounded)
// for all of them.
template <class Body>
void run_on_threads(int tasks, Body body) {
  std::atomic<int> left{tasks};
  std::promise<void> all_done;
  Runtime rt({.io_threads = 4, .blocking_threads = 1});  // joins its threads before the above go
  for (int i = 0; i < tasks; ++i) {
    spawn(rt.executor(), [](Body& b, std::atomic<int>& l, std::promise<void>& d) -> asio::awaitable<void> {
      co_await b();
      if (--l == 0) d.set_value();
    }(body, left, all_done));
  }
  ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
}

// ---- AsyncMutex -------------------------------------------------------------

TEST(AsyncMutexTest, ExcludesAcrossAwaitOnManyThreads) {
  AsyncMutex m;
  std::atomic<bool> inside{false};
  std::atomic<bool> overlap{false};
  int counter = 0;  // guarded by m only
  run_on_threads(32, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto guard = co_await m.lock();
      if (inside.exchange(true)) overlap = true;
      int seen = counter;
      // Suspend while holding it; the task may come back on another thread.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      counter = seen + 1;
      inside = false;
    }
  });
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 3200);
}

TEST(AsyncMutexTest, ServesWaitersInArrivalOrderWithoutBarging) {
  asio::io_context ctx;
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(m.try_lock());

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
    }, asio::detached);
    ctx.poll();  // each task queues before the next starts
  }
  EXPECT_TRUE(order.empty());

  holder.reset();
  // Handed to the first waiter, not free for a newcomer.
  EXPECT_FALSE(m.try_lock());
  EXPECT_TRUE(order.empty());  // resumed through its executor, not inside unlock
  ctx.run_for(10s);  // bounded: a lost wake-up fails instead of hanging
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueue) {
  asio::io_context ctx;
  AsyncMutex m;
  auto holder = m.try_lock();
  asio::cancellation_signal cancel_a;
  Outcome a, b, timed;
  bool b_locked = false;
  std::optional<bool> timed_got;

  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { auto g = co_await m.lock(); },
                 asio::bind_cancellation_slot(cancel_a.slot(), record(a)));
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto g = co_await with_timeout(m.lock(), 5ms);
    timed_got = g.has_value();
  }, record(timed));
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    b_locked = true;
  }, record(b));
  ctx.poll();

  cancel_a.emit(asio::cancellation_type::terminal);
  ctx.poll();
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.error, asio::error::operation_aborted);
  // Until the timed waiter gives up; b still waits.
  for (int i = 0; i < 100 && !timed.done; ++i) ctx.run_one_for(1s);
  EXPECT_EQ(timed_got, std::optional<bool>(false));
  EXPECT_FALSE(b.done);

  // The two that left hold no place: the release goes to b.
  holder.reset();
  ctx.restart();
  ctx.run_for(10s);  // bounded: a lost wake-up fails instead of hanging
  EXPECT_TRUE(b_locked);
  EXPECT_TRUE(b.error == boost::system::error_code{} && b.other.empty());
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutexTest, CancellationAfterHandOverKeepsTheLock) {
  asio::io_context ctx;
  AsyncMutex m;
  auto holder = m.try_lock();
  asio::cancellation_signal cancel;
  Outcome o;
  bool locked = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    locked = true;
  }, asio::bind_cancellation_slot(cancel.slot(), record(o)));
  ctx.poll();

  holder.reset();  // handed over; the waiter's resumption is queued
  cancel.emit(asio::cancellation_type::terminal);
  ctx.run_for(10s);  // bounded: a lost wake-up fails instead of hanging
  EXPECT_TRUE(locked);
  EXPECT_FALSE(o.error);
  EXPECT_TRUE(m.try_lock());  // and released again
}

TEST(AsyncMutexTest, TimeoutsRacingHandOversKeepItConsistent) {
  // Waits so short that cancellations keep meeting hand-overs: exclusion must
  // hold and the mutex must end up free.
  AsyncMutex m;
  std::atomic<bool> inside{false};
  std::atomic<bool> overlap{false};
  std::atomic<int> held{0};
  run_on_threads(16, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200; ++i) {
      auto g = co_await with_timeout(m.lock(), 1us);
      if (!g) continue;
      if (inside.exchange(true)) overlap = true;
      ++held;
      co_await asio::post(ex, asio::use_awaitable);
      inside = false;
    }
  });
  EXPECT_FALSE(overlap);
  EXPECT_GT(held.load(), 0);
  EXPECT_TRUE(m.try_lock());
}

// ---- AsyncRwLock ------------------------------------------------------------

TEST(AsyncRwLockTest, ReadersShareWriterIsAlone) {
  AsyncRwLock l;
  {
    auto r1 = l.try_read();
    auto r2 = l.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(l.try_write());
  }
  {
    auto w = l.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(l.try_read());
    EXPECT_FALSE(l.try_write());
  }
  EXPECT_TRUE(l.try_write());
}

TEST(AsyncRwLockTest, QueuedWriterIsNotStarvedByLaterReaders) {
  asio::io_context ctx;
  AsyncRwLock l;
  auto r1 = l.try_read();
  std::vector<std::string> order;
  int active_readers = 0, most_readers = 0;

  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto w = co_await l.write();
    order.push_back("W");
    co_await asio::post(ctx, asio::use_awaitable);
  }, asio::detached);
  ctx.poll();
  // A writer waits: a newcomer may not read past it.
  EXPECT_FALSE(l.try_read());
  for (const char* name : {"R2", "R3"}) {
    asio::co_spawn(ctx, [&, name]() -> asio::awaitable<void> {
      auto r = co_await l.read();
      order.push_back(name);
      most_readers = std::max(most_readers, ++active_readers);
      co_await asio::post(ctx, asio::use_awaitable);
      --active_readers;
    }, asio::detached);
  }
  ctx.poll();
  EXPECT_TRUE(order.empty());

  r1.reset();
  ctx.run_for(10s);  // bounded: a lost wake-up fails instead of hanging
  EXPECT_EQ(order, (std::vector<std::string>{"W", "R2", "R3"}));
  EXPECT_EQ(most_readers, 2);  // the readers behind the writer went in together
}

TEST(AsyncRwLockTest, CancelledWriterLetsTheReadersBehindItIn) {
  asio::io_context ctx;
  AsyncRwLock l;
  auto r1 = l.try_read();
  asio::cancellation_signal cancel_w;
  Outcome w;
  bool r2_in = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { auto g = co_await l.write(); },
                 asio::bind_cancellation_slot(cancel_w.slot(), record(w)));
  ctx.poll();
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto g = co_await l.read();
    r2_in = true;
  }, asio::detached);
  ctx.poll();
  EXPECT_FALSE(r2_in);

  cancel_w.emit(asio::cancellation_type::terminal);
  ctx.run_for(10s);  // bounded: a lost wake-up fails instead of hanging
  EXPECT_EQ(w.error, asio::error::operation_aborted);
  // r1 still reads; r2 joined it instead of waiting for a writer that left.
  EXPECT_TRUE(r2_in);
  EXPECT_TRUE(r1);
  r1.reset();
  EXPECT_TRUE(l.try_write());
}

TEST(AsyncRwLockTest, ExcludesWritersFromReadersOnManyThreads) {
  AsyncRwLock l;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  std::atomic<int> next_id{0};
  int writes = 0;  // guarded by the write lock
  run_on_threads(24, [&]() -> asio::awaitable<void> {
    bool writer = next_id++ % 3 == 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 100; ++i) {
      if (writer) {
        auto g = co_await l.write();
        if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
        co_await asio::post(ex, asio::use_awaitable);
        ++writes;
        writers.fetch_sub(1);
      } else {
        auto g = co_await l.read();
        readers.fetch_add(1);
        if (writers.load() != 0) broken = true;
        co_await asio::post(ex, asio::use_awaitable);
        readers.fetch_sub(1);
      }
    }
  });
  EXPECT_FALSE(broken);
  EXPECT_EQ(writes, 8 * 100);
}

}  // namespace
}  // namespace vantrel::utils
