// A pool clock that stands still until the test moves it on. Moving it wakes
// every wait, which then looks at the new time; `settle` waits until the pool's
// threads have gone back to waiting, so a test sees what the move caused.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/pool_clock.hpp"

namespace vantrel::testing_support {

class ManualPoolClock final : public storage::PoolClock {
 public:
  static constexpr time_point kStart{std::chrono::hours(1)};

  time_point now() const override { return time_point(duration_.load()); }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  utils::FunctionRef<bool()> done) override {
    const Waiter me{lock.mutex(), &cv};
    enter(me);
    bool result = done();
    while (!result && now() < deadline) {
      cv.wait(lock);
      result = done();
      if (!result) rewait();
    }
    leave(me);
    return result;
  }

  // Moves the time on and wakes every wait.
  void advance(std::chrono::steady_clock::duration by) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard guard(mutex_);
      duration_.store(duration_.load() + by);
      rewaits_ = 0;
      for (const auto& [waiter, count] : waiting_) waiters.push_back(waiter);
    }
    for (const Waiter& w : waiters) {
      // Taken and let go: a waiter that checked the time before the move is
      // inside its wait by now and gets the notification.
      { std::lock_guard wait_lock(*w.mutex); }
      w.cv->notify_all();
    }
  }

  // Waits until `threads` waits have begun again since the last advance (or
  // since the start); a thread the move woke counts when it waits once more.
  void settle(std::size_t threads) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return rewaits_ >= threads; });
  }

  // Waits until `threads` threads are waiting on this clock at once.
  void await_waiting(std::size_t threads) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return total_waiting_ >= threads; });
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    bool operator==(const Waiter&) const = default;
  };
  struct WaiterHash {
    std::size_t operator()(const Waiter& w) const noexcept { return std::hash<const void*>{}(w.cv); }
  };

  void enter(const Waiter& w) {
    std::lock_guard guard(mutex_);
    ++waiting_[w];
    ++total_waiting_;
    ++rewaits_;
    changed_.notify_all();
  }
  void rewait() {
    std::lock_guard guard(mutex_);
    ++rewaits_;
    changed_.notify_all();
  }
  void leave(const Waiter& w) {
    std::lock_guard guard(mutex_);
    if (--waiting_[w] == 0) waiting_.erase(w);
    --total_waiting_;
    changed_.notify_all();
  }

  std::atomic<std::chrono::steady_clock::duration> duration_{kStart.time_since_epoch()};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<Waiter, std::size_t, WaiterHash> waiting_;
  std::size_t total_waiting_ = 0;
  std::size_t rewaits_ = 0;
};

}  // namespace vantrel::testing_support
