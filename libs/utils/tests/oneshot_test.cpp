#include "utils/oneshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/detached.hpp>

#include "utils/runtime.hpp"
#include "utils/timeout.hpp"

namespace vantrel::utils {
namespace {

using namespace std::chrono_literals;
using oneshot::Closed;
using oneshot::TryRecvError;

TEST(OneshotTest, DeliversOneValueThenCloses) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  std::optional<std::expected<std::unique_ptr<int>, Closed>> first, second;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    first = co_await rx.recv();
    second = co_await rx.recv();
  }, asio::detached);
  ctx.poll();
  EXPECT_FALSE(first);  // waiting

  EXPECT_TRUE(tx.send(std::make_unique<int>(4)));
  EXPECT_FALSE(first);  // resumed through its executor, not inside send
  ctx.run_for(10s);  // bounded: a lost wake-up fails instead of hanging
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(***first, 4);
  EXPECT_EQ(second, std::unexpected(Closed{}));

  // A sender is good for one value.
  auto again = tx.send(std::make_unique<int>(5));
  ASSERT_FALSE(again);
  EXPECT_EQ(*again.error(), 5);
}

TEST(OneshotTest, DroppedSenderClosesAWaitingReceiver) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot::channel<int>();
  std::optional<std::expected<int, Closed>> got;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { got = co_await rx.recv(); }, asio::detached);
  ctx.poll();
  EXPECT_FALSE(got);
  { auto gone = std::move(tx); }
  ctx.run_for(10s);  // bounded: a lost wake-up fails instead of hanging
  EXPECT_EQ(got, std::unexpected(Closed{}));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(OneshotTest, SendFailsAndGivesTheValueBackWhenTheReceiverIsGone) {
  auto [tx, rx] = oneshot::channel<std::shared_ptr<int>>();
  { auto gone = std::move(rx); }
  auto v = std::make_shared<int>(1);
  auto r = tx.send(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), v);
  EXPECT_EQ(v.use_count(), 2);
}

TEST(OneshotTest, UnreadValueIsReleasedWithTheReceiver) {
  auto [tx, rx] = oneshot::channel<std::shared_ptr<int>>();
  auto v = std::make_shared<int>(1);
  std::weak_ptr<int> w = v;
  ASSERT_TRUE(tx.send(std::move(v)));
  EXPECT_FALSE(w.expired());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(w.expired());
}

TEST(OneshotTest, TimedOutReceiveCanBeRepeated) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot::channel<int>();
  std::optional<std::expected<int, Closed>> timed_out, later;
  bool timed_out_seen = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    timed_out = co_await with_timeout(rx.recv(), 5ms);
    timed_out_seen = true;
    tx.send(3);  // no stale waiter to wake
    later = co_await with_timeout(rx.recv(), 5s);
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_TRUE(timed_out_seen);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(later, (std::expected<int, Closed>(3)));
}

TEST(OneshotTest, SendFromAnotherThread) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  for (int i = 0; i < 200; ++i) {
    auto [tx, rx] = oneshot::channel<int>();
    std::thread sender([tx = std::move(tx), i]() mutable { tx.send(i); });
    auto got = block_on(rt, [](oneshot::Receiver<int> r) -> asio::awaitable<std::expected<int, Closed>> {
      co_return co_await r.recv();
    }(std::move(rx)));
    sender.join();
    ASSERT_EQ(got, i);
  }
}

}  // namespace
}  // namespace vantrel::utils
