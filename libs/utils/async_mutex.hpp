// A mutex for coroutines: it may be held across co_await, and waiting for it
// suspends the coroutine instead of blocking its thread. Waiters are served in
// arrival order (the lock is handed straight to the first waiter, so a
// newcomer cannot barge in) and resume through their own executor.
//
//   auto guard = co_await mutex.lock();   // released when guard goes
#pragma once

#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "utils/runtime.hpp"

namespace vantrel::utils {

class AsyncMutex {
 public:
  // Holds the mutex until destroyed or unlock(); an empty guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() noexcept;
    explicit operator bool() const noexcept { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) noexcept : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex() = default;

  // Waits for the mutex. A cancelled wait leaves the queue and throws
  // operation_aborted.
  asio::awaitable<Guard> lock();
  // The mutex if it is free and nobody is queued for it.
  std::optional<Guard> try_lock();

 private:
  void unlock() noexcept;
  template <class>
  friend struct detail::CancelWait;
  void cancel_wait(detail::WaitNode* node);

  std::mutex mu_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace vantrel::utils
