#include "utils/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "utils/error.hpp"
#include "utils/timeout.hpp"

namespace vantrel::utils {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A value with no default constructor, as Result<T> often is.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(RuntimeTest, BlockOnReturnsValuesAndRethrows) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  auto value = [](int v) -> asio::awaitable<NoDefault> { co_return NoDefault(v); };
  EXPECT_EQ(block_on(rt, value(7)).value, 7);

  auto move_only = []() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(3); };
  EXPECT_EQ(*block_on(rt, move_only()), 3);

  auto fails = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  EXPECT_THROW(block_on(rt, fails()), std::runtime_error);

  // The task runs on an io thread of this runtime.
  auto where = [&rt]() -> asio::awaitable<bool> { co_return rt.running_in_this_thread() && Runtime::current() == &rt; };
  EXPECT_TRUE(block_on(rt, where()));
  EXPECT_FALSE(rt.running_in_this_thread());
  EXPECT_EQ(Runtime::current(), nullptr);
}

// A task whose timer wait is cancelled while it waits; one io thread runs the
// cancel only after the task has suspended.
template <class T>
asio::awaitable<T> cancelled_wait(T value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  asio::post(timer.get_executor(), [&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(RuntimeTest, BlockOnTurnsTheCancellationOfAResultTaskIntoItsError) {
  Runtime rt({.io_threads = 1, .blocking_threads = 1});
  const Result<int> cancelled = block_on(rt, cancelled_wait(Result<int>(1)));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), cancelled_error());
  EXPECT_EQ(cancelled.error().to_string(), "IO error: Operation canceled (os error 125)");

  // Another type has no error to hold it: the cancellation is rethrown.
  try {
    (void)block_on(rt, cancelled_wait(7));
    ADD_FAILURE() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Other exceptions of a Result task are faults, not outcomes.
  auto fails = []() -> asio::awaitable<Result<int>> {
    throw std::runtime_error("boom");
    co_return 1;
  };
  EXPECT_THROW((void)block_on(rt, fails()), std::runtime_error);
}

TEST(RuntimeTest, BlockOnFromARuntimeThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt({.io_threads = 1, .blocking_threads = 1});
        auto nested = [&rt]() -> asio::awaitable<int> {
          auto inner = []() -> asio::awaitable<int> { co_return 1; };
          co_return block_on(rt, inner());
        };
        block_on(rt, nested());
      },
      "block_on called on one of the runtime's own threads");
}

TEST(RuntimeTest, SpawnBlockingRunsOnThePoolAndResumesOnTheRuntime) {
  Runtime rt({.io_threads = 2, .blocking_threads = 2});
  auto task = [&rt]() -> asio::awaitable<std::pair<bool, bool>> {
    Result<int> r = co_await spawn_blocking([&rt]() -> Result<int> {
      // On a pool thread: not an io thread of the runtime.
      if (rt.running_in_this_thread() || Runtime::current() != nullptr) return fail(ProxyError::internal("io thread"));
      return 42;
    });
    bool back_on_io = rt.running_in_this_thread();
    co_return std::pair{r.has_value() && *r == 42, back_on_io};
  };
  auto [ok, back_on_io] = block_on(rt, task());
  EXPECT_TRUE(ok);
  EXPECT_TRUE(back_on_io);
}

TEST(RuntimeTest, SpawnBlockingRethrowsInTheAwaitingCoroutine) {
  Runtime rt({.io_threads = 1, .blocking_threads = 1});
  auto task = []() -> asio::awaitable<std::string> {
    try {
      co_await spawn_blocking([] { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(block_on(rt, task()), "disk on fire");

  // The value form rethrows too (and needs no default constructor).
  auto guarded = []() -> asio::awaitable<bool> {
    try {
      (void)co_await spawn_blocking([]() -> NoDefault { throw std::logic_error("x"); });
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(block_on(rt, guarded()));
}

TEST(RuntimeTest, SpawnBlockingOutsideARuntimeFails) {
  asio::io_context ctx;
  std::future<int> f = asio::co_spawn(
      ctx, []() -> asio::awaitable<int> { co_return co_await spawn_blocking([] { return 1; }); }, asio::use_future);
  ctx.run();
  EXPECT_THROW(f.get(), std::logic_error);
}

TEST(RuntimeTest, SpawnReportsAnEscapingException) {
  asio::io_context ctx;
  testing::internal::CaptureStderr();
  spawn(ctx.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("task exploded");
    co_return;
  }());
  spawn(ctx.get_executor(), []() -> asio::awaitable<void> { co_return; }());
  spawn(ctx.get_executor(), []() -> asio::awaitable<void> { (void)co_await cancelled_wait(0); }());
  ctx.run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "vantrel: detached task failed: task exploded\n") << "a cancelled task ends quietly";
}

TEST(RuntimeTest, RunsTasksOnSeveralThreads) {
  // Three tasks, each on the next io thread, that each block until all three
  // run: possible only on three threads at once. Declared before the runtime,
  // which joins its threads before they go.
  std::latch all_in(3);
  std::promise<void> done;
  std::atomic<int> finished{0};
  Runtime rt({.io_threads = 3, .blocking_threads = 1});
  auto task = [](std::latch& in, std::atomic<int>& n, std::promise<void>& d) -> asio::awaitable<void> {
    in.arrive_and_wait();
    if (++n == 3) d.set_value();
    co_return;
  };
  for (int i = 0; i < 3; ++i) spawn(rt.next_executor(), task(all_in, finished, done));
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RuntimeTest, NextExecutorTakesTheIoThreadsInTurnAndEachRunsOnOneThread) {
  Runtime rt({.io_threads = 3, .blocking_threads = 1});
  auto where = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
  std::vector<std::thread::id> seen;
  for (int i = 0; i < 6; ++i) {
    auto task = asio::co_spawn(rt.next_executor(), where(), asio::use_future);
    seen.push_back(task.get());
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
  EXPECT_EQ(seen[3], seen[0]) << "the fourth connection goes back to the first thread";
  EXPECT_EQ(seen[4], seen[1]);
  EXPECT_EQ(seen[5], seen[2]);
  auto first = asio::co_spawn(rt.executor(), where(), asio::use_future);
  EXPECT_EQ(first.get(), seen[0]) << "the program's own tasks run on the first io thread";
}

TEST(RuntimeTest, TheSideThreadStandsOutsideTheRotation) {
  auto where = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
  Runtime rt({.io_threads = 2, .blocking_threads = 1, .side_thread = true});
  EXPECT_EQ(rt.io_threads(), 2u);
  const auto side = asio::co_spawn(rt.side_executor(), where(), asio::use_future).get();
  std::set<std::thread::id> rotation;
  for (int i = 0; i < 6; ++i) rotation.insert(asio::co_spawn(rt.next_executor(), where(), asio::use_future).get());
  EXPECT_EQ(rotation.size(), 2u);
  EXPECT_FALSE(rotation.contains(side)) << "no connection is handed to the side thread";
  // The side thread is one of the runtime's: blocking work and current() work there.
  auto on_side = [&rt]() -> asio::awaitable<bool> {
    const int v = co_await spawn_blocking([] { return 5; });
    co_return v == 5 && Runtime::current() == &rt;
  };
  EXPECT_TRUE(asio::co_spawn(rt.side_executor(), on_side(), asio::use_future).get());

  // Without one, the side executor is the first io thread's.
  Runtime plain({.io_threads = 2, .blocking_threads = 1});
  EXPECT_EQ(asio::co_spawn(plain.side_executor(), where(), asio::use_future).get(),
            asio::co_spawn(plain.executor(), where(), asio::use_future).get());
}

TEST(RuntimeTest, DestructorAbandonsPendingTasks) {
  auto frame_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = frame_alive;
  std::promise<void> started;
  {
    Runtime rt({.io_threads = 2, .blocking_threads = 1});
    spawn(rt.executor(), [](std::shared_ptr<int> keep, std::promise<void>& s) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      s.set_value();
      co_await t.async_wait(asio::use_awaitable);
      (void)keep;
    }(std::move(frame_alive), started));
    started.get_future().wait();
  }
  // The runtime neither waited an hour nor leaked the task's frame.
  EXPECT_TRUE(watch.expired());
}

// ---- with_timeout ---------------------------------------------------------

// A connected loopback pair on one io_context.
struct SocketPair {
  explicit SocketPair(asio::io_context& ctx) : a(ctx), b(ctx) {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    a.connect(acceptor.local_endpoint());
    b = acceptor.accept();
  }
  tcp::socket a;
  tcp::socket b;
};

// A read that reports its own cancellation as an error result has timed out
// when the timer fired first; an error that came before the timer stays.
TEST(WithTimeoutTest, ACancelledResultAfterTheTimerIsATimeOut) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  auto read = [&]() -> asio::awaitable<Result<std::size_t>> {
    char buf[16];
    boost::system::error_code ec;
    const std::size_t n = co_await pair.a.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ProxyError::io(ec.message()));
    co_return n;
  };
  std::optional<std::optional<Result<std::size_t>>> result;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { result = co_await with_timeout(read(), 20ms); }, asio::detached);
  ctx.run_for(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());

  auto failing = []() -> asio::awaitable<Result<int>> { co_return fail(ProxyError::io("refused")); };
  std::optional<std::optional<Result<int>>> early;
  ctx.restart();
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { early = co_await with_timeout(failing(), 5s); }, asio::detached);
  ctx.run_for(10s);
  ASSERT_TRUE(early.has_value() && early->has_value());
  EXPECT_EQ((*early)->error(), ProxyError::io("refused"));
}

TEST(WithTimeoutTest, TimerWinsAndTheReadIsCancelled) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  boost::system::error_code read_error;
  auto read = [&]() -> asio::awaitable<std::size_t> {
    char buf[16];
    try {
      co_return co_await pair.a.async_read_some(asio::buffer(buf), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      read_error = e.code();
      throw;
    }
  };
  std::optional<std::optional<std::size_t>> result;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { result = co_await with_timeout(read(), 20ms); }, asio::detached);
  ctx.run_for(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  // The read ended in cancellation before with_timeout returned.
  EXPECT_EQ(read_error, asio::error::operation_aborted);

  // The socket is still usable: a fresh read gets the data.
  ctx.restart();
  asio::write(pair.b, asio::buffer("hi", 2));
  std::size_t n = 0;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto r = co_await with_timeout(read(), 5s);
    n = r.value_or(0);
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_EQ(n, 2u);
}

TEST(WithTimeoutTest, OperationWinsAndTheTimerIsCancelled) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  asio::write(pair.b, asio::buffer("abc", 3));
  std::optional<std::size_t> got;
  bool void_done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    char buf[3];
    got = co_await with_timeout(asio::async_read(pair.a, asio::buffer(buf), asio::use_awaitable), 1h);
    auto nothing = []() -> asio::awaitable<void> { co_return; };
    void_done = co_await with_timeout(nothing(), 1h);
  }, asio::detached);
  // run() returns only when no work is left: an hour-long timer still armed
  // would keep it running.
  auto start = std::chrono::steady_clock::now();
  ctx.run_for(10s);
  EXPECT_TRUE(ctx.stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(got, std::optional<std::size_t>(3));
  EXPECT_TRUE(void_done);
}

TEST(WithTimeoutTest, VoidOperationTimesOut) {
  asio::io_context ctx;
  std::optional<bool> done;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto slow = []() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
    };
    done = co_await with_timeout(slow(), 10ms);
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_EQ(done, std::optional<bool>(false));
}

TEST(WithTimeoutTest, FailureOfTheOperationPassesAtOnce) {
  asio::io_context ctx;
  std::string caught;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto failing = []() -> asio::awaitable<int> {
      throw std::runtime_error("refused");
      co_return 0;
    };
    try {
      (void)co_await with_timeout(failing(), 1h);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_TRUE(ctx.stopped());
  EXPECT_EQ(caught, "refused");
}

TEST(WithTimeoutTest, WorksAcrossRuntimeThreads) {
  Runtime rt({.io_threads = 4, .blocking_threads = 1});
  auto task = []() -> asio::awaitable<int> {
    int timeouts = 0;
    for (int i = 0; i < 50; ++i) {
      auto slow = []() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::use_awaitable);
        co_return 1;
      };
      if (!co_await with_timeout(slow(), 1ms)) ++timeouts;
    }
    co_return timeouts;
  };
  EXPECT_EQ(block_on(rt, task()), 50);
}

}  // namespace
}  // namespace vantrel::utils
