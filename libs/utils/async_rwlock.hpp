// A reader-writer lock for coroutines, held across co_await: any number of
// readers together, or one writer alone. One FIFO queue serves both, so a
// reader that arrives while a writer waits queues behind it and writers are
// never starved; waiters resume through their own executor.
//
//   auto r = co_await lock.read();    auto w = co_await lock.write();
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "utils/runtime.hpp"

namespace vantrel::utils {

class AsyncRwLock {
 public:
  // Shared hold; released when destroyed or unlock(). Empty when default-made.
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }

    void unlock() noexcept;
    explicit operator bool() const noexcept { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) noexcept : lock_(l) {}
    AsyncRwLock* lock_ = nullptr;
  };

  // Exclusive hold; released when destroyed or unlock(). Empty when default-made.
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }

    void unlock() noexcept;
    explicit operator bool() const noexcept { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) noexcept : lock_(l) {}
    AsyncRwLock* lock_ = nullptr;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock() = default;

  // Waits for the lock. A cancelled wait leaves the queue (letting those
  // behind it go on where they can) and throws operation_aborted.
  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  // The lock if it can be had at once without passing anyone queued.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  void unlock_read() noexcept;
  void unlock_write() noexcept;
  template <class>
  friend struct detail::CancelWait;
  void cancel_wait(detail::WaitNode* node);
  bool can_read() const noexcept { return !writer_ && waiters_.empty(); }
  bool can_write() const noexcept { return !writer_ && readers_ == 0 && waiters_.empty(); }
  // Grants the lock to the longest waiters it can; they go into `out`, to be
  // resumed once mu_ is released.
  void grant(detail::WaitList& out) noexcept;

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList waiters_;
};

}  // namespace vantrel::utils
