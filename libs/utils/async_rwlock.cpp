#include "utils/async_rwlock.hpp"

namespace vantrel::utils {
namespace {

constexpr std::uint8_t kReader = 0;
constexpr std::uint8_t kWriter = 1;

}  // namespace

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() noexcept {
  if (lock_) std::exchange(lock_, nullptr)->unlock_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() noexcept {
  if (lock_) std::exchange(lock_, nullptr)->unlock_write();
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  {
    std::lock_guard lock(mu_);
    if (can_read()) {
      ++readers_;
      co_return ReadGuard(this);
    }
  }
  detail::WaitNode node;
  node.tag = kReader;
  co_await detail::park(mu_, *this, node, [this](detail::WaitNode& n) {
    if (can_read()) {
      ++readers_;
      return false;
    }
    waiters_.push_back(n);
    return true;
  });
  // grant() counted us in before waking us.
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  {
    std::lock_guard lock(mu_);
    if (can_write()) {
      writer_ = true;
      co_return WriteGuard(this);
    }
  }
  detail::WaitNode node;
  node.tag = kWriter;
  co_await detail::park(mu_, *this, node, [this](detail::WaitNode& n) {
    if (can_write()) {
      writer_ = true;
      return false;
    }
    waiters_.push_back(n);
    return true;
  });
  co_return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mu_);
  if (!can_read()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mu_);
  if (!can_write()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

void AsyncRwLock::grant(detail::WaitList& out) noexcept {
  while (!waiters_.empty() && !writer_) {
    detail::WaitNode* front = waiters_.front();
    if (front->tag == kWriter) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    out.push_back(waiters_.pop_front());
  }
}

void AsyncRwLock::unlock_read() noexcept {
  detail::WaitList woken;
  {
    std::lock_guard lock(mu_);
    --readers_;
    if (readers_ == 0) grant(woken);
  }
  detail::wake(std::move(woken));
}

void AsyncRwLock::unlock_write() noexcept {
  detail::WaitList woken;
  {
    std::lock_guard lock(mu_);
    writer_ = false;
    grant(woken);
  }
  detail::wake(std::move(woken));
}

void AsyncRwLock::cancel_wait(detail::WaitNode* node) {
  detail::WaitList woken;
  {
    std::lock_guard lock(mu_);
    if (!waiters_.contains(node)) return;  // already granted; it keeps the lock
    waiters_.erase(*node);
    node->aborted = true;
    // A writer leaving the head may free the readers queued behind it.
    grant(woken);
  }
  node->resume();
  detail::wake(std::move(woken));
}

}  // namespace vantrel::utils
