// The deadline of one stream, in the manner of Beast's tcp_stream: one steady
// timer, made when a deadline is first set. When the deadline passes, the
// stream's pending operations are cancelled (the transport stays open) and
// every operation until the next deadline is set fails at once; the stream
// reports both as a time-out. Setting a deadline later than the timer's
// pending wait, or clearing it, leaves the timer alone, so a stream that sets
// and clears one around every request costs no timer cancellation.
//
// Threading: set and clear the deadline from one coroutine at a time (the
// stream's owner). Operations may run on other threads: they only read the
// expired mark, and cancel_if_expired() right after starting an operation
// closes the gap between their check and the timer's cancellation.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace vantrel::utils {

struct StreamDeadlineState;

class StreamDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // Cancels the target's pending operations; runs on the timer's executor.
  using CancelFn = void (*)(void* target) noexcept;

  StreamDeadline(void* target, CancelFn cancel) noexcept : target_(target), cancel_(cancel) {}
  // Takes over other's timer for a stream that moved to `target`.
  StreamDeadline(StreamDeadline&& other, void* target) noexcept;
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;
  ~StreamDeadline();

  void expires_at(const boost::asio::any_io_executor& ex, Clock::time_point when);
  void expires_never() noexcept;
  // The deadline passed and no new one was set since.
  bool expired() const noexcept;
  // Taken before an operation starts, asked right after: the operation may
  // complete on another thread at once and its owner free the stream, so the
  // check must not go through the stream (nor the initiating closure).
  class Watch {
   public:
    // Cancels the target again when the deadline has already passed: an
    // operation that started after the timer's cancellation must not wait.
    void cancel_if_expired() const noexcept;

   private:
    friend class StreamDeadline;
    std::shared_ptr<struct StreamDeadlineState> state_;
  };
  Watch watch() const noexcept;
  // Keeps the timer's cancellation out while the target closes its transport.
  std::unique_lock<std::mutex> hold_off() noexcept;

 private:
  using State = StreamDeadlineState;
  void* target_;
  CancelFn cancel_;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::utils
