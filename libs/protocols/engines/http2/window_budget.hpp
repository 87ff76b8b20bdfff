#pragma once
// The bytes that the receive windows of our streams to destinations may let
// in, over the whole process. A window is what a peer may send unasked, so a
// stream nobody reads holds all of it: counting the windows as they are
// granted bounds what such streams hold, however many connections carry them.
// Taken when a window is granted or grows, given back as the stream ends and
// its bytes are read. Any thread; never blocks.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vantrel::protocols::http2 {

class H2WindowBudget {
 public:
  explicit H2WindowBudget(std::size_t limit) noexcept : limit_(limit) {}
  H2WindowBudget(const H2WindowBudget&) = delete;
  H2WindowBudget& operator=(const H2WindowBudget&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  std::size_t taken() const noexcept { return taken_.load(std::memory_order_relaxed); }

  // Takes `n` when the limit leaves room for it.
  bool try_take(std::size_t n) noexcept;
  // Gives `n` back; those waiting for that much room are called, once each.
  void give_back(std::size_t n);
  // `wake` is called once there is room for `need` bytes: on the thread that
  // gives them back, or here when there is room already. It must only post
  // work elsewhere; whoever it wakes takes what it can and asks again.
  void when_room(std::size_t need, std::function<void()> wake);

 private:
  bool room_for(std::size_t n) const noexcept { return n <= limit_ && taken() <= limit_ - n; }
  void wake_all();

  const std::size_t limit_;
  std::atomic<std::size_t> taken_{0};
  // The least room a waiter asks for; none waits while it is the largest.
  static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> least_need_{kNobody};
  std::mutex mutex_;
  std::vector<std::function<void()>> waiters_;
};

// The process's budget (64 MiB), in the process registry.
std::shared_ptr<H2WindowBudget> process_window_budget();

}  // namespace vantrel::protocols::http2
