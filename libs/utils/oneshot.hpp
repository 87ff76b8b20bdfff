// A channel for exactly one value, from one task to another: the answer to a
// request, a decision awaited by a held exchange.
//
//   auto [tx, rx] = oneshot::channel<Decision>();
//   tx.send(d);                                   // fails, giving d back, if rx is gone
//   auto r = co_await with_timeout(rx.recv(), 60s);  // value, or Closed if tx went unsent
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "utils/runtime.hpp"

namespace vantrel::utils::oneshot {

// The sender went without sending, or the value was already received.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

enum class TryRecvError : std::uint8_t { Empty, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

namespace detail {

namespace ud = vantrel::utils::detail;

template <class T>
class Shared {
 public:

  std::expected<void, T> send(T v) {
    ud::WaitList woken;
    {
      std::lock_guard lock(mu_);
      if (receiver_gone_) return std::unexpected(std::move(v));
      value_.emplace(std::move(v));
      sender_gone_ = true;
      woken = waiter_.take_all();
    }
    ud::wake(std::move(woken));
    return {};
  }

  void drop_sender() {
    ud::WaitList woken;
    {
      std::lock_guard lock(mu_);
      sender_gone_ = true;
      woken = waiter_.take_all();
    }
    ud::wake(std::move(woken));
  }

  void drop_receiver() {
    std::optional<T> unread;  // released after the lock
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    unread.swap(value_);
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  bool enqueue_if_empty(ud::WaitNode& node) {
    if (value_ || sender_gone_) return false;
    waiter_.push_back(node);
    return true;
  }

  std::mutex& wait_mutex() noexcept { return mu_; }

 private:
  std::expected<T, TryRecvError> take_locked() {
    if (value_) {
      T v = std::move(*value_);
      value_.reset();
      return v;
    }
    return std::unexpected(sender_gone_ ? TryRecvError::Closed : TryRecvError::Empty);
  }

  template <class>
  friend struct ud::CancelWait;
  void cancel_wait(ud::WaitNode* node) {
    {
      std::lock_guard lock(mu_);
      if (!waiter_.contains(node)) return;
      waiter_.erase(*node);
      node->aborted = true;
    }
    node->resume();
  }

  std::mutex mu_;
  std::optional<T> value_;
  bool sender_gone_ = false;  // dropped, or has sent
  bool receiver_gone_ = false;
  ud::WaitList waiter_;  // the receiver, when it waits
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      if (shared_) shared_->drop_sender();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (shared_) shared_->drop_sender();
  }

  // Delivers the value; fails, giving it back, when the receiver is gone or
  // this sender has already been used. Never waits.
  std::expected<void, T> send(T value) {
    if (!shared_) return std::unexpected(std::move(value));
    return std::exchange(shared_, nullptr)->send(std::move(value));
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) noexcept : shared_(std::move(s)) {}

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (shared_) shared_->drop_receiver();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (shared_) shared_->drop_receiver();
  }

  // The value, or Closed. Supports Asio's cancellation (so it can race a
  // timer): a cancelled receive throws operation_aborted and the value, if
  // sent later, stays receivable.
  asio::awaitable<std::expected<T, Closed>> recv() {
    for (;;) {
      auto r = shared_->try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == TryRecvError::Closed) co_return std::unexpected(Closed{});
      vantrel::utils::detail::WaitNode node;
      co_await vantrel::utils::detail::park(shared_->wait_mutex(), *shared_, node,
                                            [this](auto& n) { return shared_->enqueue_if_empty(n); });
    }
  }

  std::expected<T, TryRecvError> try_recv() { return shared_->try_recv(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) noexcept : shared_(std::move(s)) {}

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  Receiver<T> rx(shared);
  return {Sender<T>(std::move(shared)), std::move(rx)};
}

}  // namespace vantrel::utils::oneshot
