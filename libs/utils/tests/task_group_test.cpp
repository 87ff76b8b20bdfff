#include "utils/task_group.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "utils/oneshot.hpp"
#include "utils/runtime.hpp"
#include "utils/timeout.hpp"

namespace vantrel::utils {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits for the release, or for an hour; sets `ended` either way.
asio::awaitable<void> wait_for(oneshot::Receiver<bool> release, std::atomic<bool>* ended) {
  auto got = co_await with_timeout(release.recv(), std::chrono::hours(1));
  (void)got;
  ended->store(true);
}

asio::awaitable<void> sleep_an_hour(std::atomic<int>* cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) cancelled->fetch_add(1);
}

asio::awaitable<void> fail_at_once() {
  throw std::runtime_error("boom");
  co_return;
}

TEST(TaskGroup, JoinWaitsForEveryTaskToEnd) {
  Runtime runtime(RuntimeOptions{2, 1});
  auto group = TaskGroup::create();
  auto [tx, rx] = oneshot::channel<bool>();
  std::atomic<bool> ended{false};
  ASSERT_TRUE(group->spawn(runtime.executor(), wait_for(std::move(rx), &ended)));
  ASSERT_TRUE(group->spawn(runtime.executor(), fail_at_once()));  // a failure ends its task, not the group

  // Not done while one task still waits.
  EXPECT_FALSE(block_on(runtime, with_timeout(group->join(), 50ms)));
  (void)tx.send(true);
  EXPECT_TRUE(block_on(runtime, with_timeout(group->join(), 5s)));
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(group->running(), 0u);
}

TEST(TaskGroup, CloseCancelsWhatRunsAndRefusesNewTasks) {
  Runtime runtime(RuntimeOptions{2, 1});
  auto group = TaskGroup::create();
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(group->spawn(runtime.executor(), sleep_an_hour(&cancelled)));
  group->close();
  EXPECT_TRUE(block_on(runtime, with_timeout(group->join(), 5s)));
  EXPECT_EQ(cancelled.load(), 3);
  EXPECT_FALSE(group->spawn(runtime.executor(), sleep_an_hour(&cancelled)));
  EXPECT_EQ(group->running(), 0u);
}

TEST(TaskGroup, JoinOfAnEmptyGroupCompletesAtOnce) {
  Runtime runtime(RuntimeOptions{1, 1});
  auto group = TaskGroup::create();
  EXPECT_TRUE(block_on(runtime, with_timeout(group->join(), 1s)));
}

}  // namespace
}  // namespace vantrel::utils
