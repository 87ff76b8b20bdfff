#include "utils/stream_deadline.hpp"

#include <atomic>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>

namespace vantrel::utils {

// Shared with the timer's handler, which may run after the stream is gone.
struct StreamDeadlineState {
  using CancelFn = StreamDeadline::CancelFn;
  explicit StreamDeadlineState(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  std::atomic<bool> expired{false};
  std::mutex mutex;  // guards target and generation against the handler
  void* target = nullptr;
  CancelFn cancel = nullptr;
  std::uint64_t generation = 0;
};

StreamDeadline::StreamDeadline(StreamDeadline&& other, void* target) noexcept
    : target_(target), cancel_(other.cancel_), state_(std::move(other.state_)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->target = target;
  }
}

StreamDeadline::~StreamDeadline() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->target = nullptr;
  }
  state_->timer.cancel();
}

void StreamDeadline::expires_at(const boost::asio::any_io_executor& ex, Clock::time_point when) {
  if (!state_) {
    state_ = std::make_shared<State>(ex);
    state_->target = target_;
    state_->cancel = cancel_;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    generation = ++state_->generation;
    state_->expired.store(false, std::memory_order_release);
  }
  // Setting the expiry cancels the wait of the previous deadline; its handler
  // sees the abort, or a stale generation, and does nothing.
  state_->timer.expires_at(when);
  state_->timer.async_wait([state = state_, generation](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(state->mutex);
    if (state->generation != generation || state->target == nullptr) return;
    state->expired.store(true, std::memory_order_release);
    state->cancel(state->target);
  });
}

void StreamDeadline::expires_never() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    state_->expired.store(false, std::memory_order_release);
  }
  state_->timer.cancel();
}

bool StreamDeadline::expired() const noexcept {
  return state_ && state_->expired.load(std::memory_order_acquire);
}

StreamDeadline::Watch StreamDeadline::watch() const noexcept {
  Watch w;
  w.state_ = state_;
  return w;
}

void StreamDeadline::Watch::cancel_if_expired() const noexcept {
  if (!state_ || !state_->expired.load(std::memory_order_acquire)) return;
  std::lock_guard lock(state_->mutex);
  if (state_->target != nullptr) state_->cancel(state_->target);
}

std::unique_lock<std::mutex> StreamDeadline::hold_off() noexcept {
  if (!state_) return {};
  return std::unique_lock(state_->mutex);
}

}  // namespace vantrel::utils
