#include "utils/stream_deadline.hpp"

#include <atomic>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>

namespace vantrel::utils {

// Shared with the timer's handler, which may run after the stream is gone.
//
// The timer is armed lazily: a deadline later than the pending wait leaves
// that wait alone (it re-arms for the rest when it fires), and clearing the
// deadline only marks it. Cancelling a wait posts its handler, which wakes
// another io thread; a connection that sets and clears its deadline for every
// request would pay that twice per request.
struct StreamDeadlineState {
  using CancelFn = StreamDeadline::CancelFn;
  using Clock = StreamDeadline::Clock;
  explicit StreamDeadlineState(const boost::asio::any_io_executor& ex) : timer(ex) {}
  // Guards everything below against the handler, the timer included.
  std::mutex mutex;
  boost::asio::steady_timer timer;
  std::atomic<bool> expired{false};
  void* target = nullptr;
  CancelFn cancel = nullptr;
  Clock::time_point deadline = Clock::time_point::max();  // max: none
  bool armed = false;             // a wait is pending, for `armed_for`
  Clock::time_point armed_for{};
  std::uint64_t wait_id = 0;      // of the pending wait; an older one's handler does nothing
};

namespace {

void arm(const std::shared_ptr<StreamDeadlineState>& state, StreamDeadline::Clock::time_point when);

void on_timer(const std::shared_ptr<StreamDeadlineState>& state, std::uint64_t id, const boost::system::error_code& ec) {
  std::lock_guard lock(state->mutex);
  if (id != state->wait_id) return;
  state->armed = false;
  if (ec || state->target == nullptr || state->deadline == StreamDeadline::Clock::time_point::max()) return;
  if (StreamDeadline::Clock::now() < state->deadline) {
    arm(state, state->deadline);
    return;
  }
  state->expired.store(true, std::memory_order_release);
  state->cancel(state->target);
}

// With the state's mutex held.
void arm(const std::shared_ptr<StreamDeadlineState>& state, StreamDeadline::Clock::time_point when) {
  const std::uint64_t id = ++state->wait_id;
  state->armed = true;
  state->armed_for = when;
  // Setting the expiry cancels a pending wait; its handler sees an old id.
  state->timer.expires_at(when);
  state->timer.async_wait([state, id](const boost::system::error_code& ec) { on_timer(state, id, ec); });
}

}  // namespace

StreamDeadline::StreamDeadline(StreamDeadline&& other, void* target) noexcept
    : target_(target), cancel_(other.cancel_), state_(std::move(other.state_)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->target = target;
  }
}

StreamDeadline::~StreamDeadline() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->target = nullptr;
  // A pending wait would hold its io_context busy until it expired.
  if (state_->armed) state_->timer.cancel();
}

void StreamDeadline::expires_at(const boost::asio::any_io_executor& ex, Clock::time_point when) {
  if (!state_) {
    state_ = std::make_shared<State>(ex);
    state_->target = target_;
    state_->cancel = cancel_;
  }
  std::lock_guard lock(state_->mutex);
  state_->expired.store(false, std::memory_order_release);
  state_->deadline = when;
  // A wait that ends no later re-arms for this deadline when it fires.
  if (state_->armed && state_->armed_for <= when) return;
  arm(state_, when);
}

void StreamDeadline::expires_never() noexcept {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->deadline = Clock::time_point::max();
  state_->expired.store(false, std::memory_order_release);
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
  // Asked again under the lock: the operation may have completed on another
  // thread meanwhile, and its owner lifted the deadline and started the next
  // operation, which a mark read before the lock would cut short.
  if (state_->target != nullptr && state_->expired.load(std::memory_order_relaxed)) state_->cancel(state_->target);
}

std::unique_lock<std::mutex> StreamDeadline::hold_off() noexcept {
  if (!state_) return {};
  return std::unique_lock(state_->mutex);
}

}  // namespace vantrel::utils
