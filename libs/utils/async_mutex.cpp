#include "utils/async_mutex.hpp"

namespace vantrel::utils {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  if (mutex_) std::exchange(mutex_, nullptr)->unlock();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard lock(mu_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  detail::WaitNode node;
  co_await detail::park(mu_, *this, node, [this](detail::WaitNode& n) {
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      return false;
    }
    waiters_.push_back(n);
    return true;
  });
  // Either taken above or handed over by unlock(): the mutex is ours.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() noexcept {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand-over: locked_ stays set for the waiter.
  detail::WaitNode& next = waiters_.pop_front();
  lock.unlock();
  next.resume();
}

void AsyncMutex::cancel_wait(detail::WaitNode* node) {
  std::unique_lock lock(mu_);
  if (!waiters_.contains(node)) return;  // already handed the mutex; it keeps it
  waiters_.erase(*node);
  node->aborted = true;
  lock.unlock();
  node->resume();
}

}  // namespace vantrel::utils
