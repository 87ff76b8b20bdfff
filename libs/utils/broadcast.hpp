// A multi-producer, multi-consumer broadcast channel: every receiver gets a
// copy of every value sent after it subscribed. Values sit in a ring of
// `capacity` slots (rounded up to a power of two); a receiver that falls more
// than that far behind loses the oldest values and is told how many.
//
//   auto [tx, rx] = broadcast::channel<std::shared_ptr<const Event>>(1000);
//   tx.send(event);                      // fails, giving the value back, with no receiver
//   auto r = co_await rx.recv();         // value, Lagged{skipped} or Closed
//
// The channel closes when the last Sender goes; receivers drain what is left
// and then see Closed. A slot's value is released once every receiver has
// read it, or when it is overwritten. Sending takes the tail lock and one slot
// lock and allocates nothing unless a receiver is waiting; waiting receivers
// are resumed through their own executor, never inside send.
//
// A receiver may become a Feed: its values are then queued for it by send
// itself, up to a limit of its own, so a reader whose thread is busy for a
// while loses nothing the ring would have overwritten meanwhile.
//   auto feed = std::move(rx).into_feed(8192);
//   std::deque<T> batch;
//   auto r = co_await feed.recv(batch);  // all queued, Lagged{skipped} or Closed
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/runtime.hpp"

namespace vantrel::utils::broadcast {

// A send that found no receiver; the value comes back.
template <class T>
struct SendError {
  T value;
};

struct RecvError {
  enum class Kind : std::uint8_t {
    Lagged,  // `skipped` values were lost; the next receive gets the oldest kept
    Closed,  // every sender is gone and everything was received
    Empty,   // try_recv only: nothing to receive yet
  };
  Kind kind;
  std::uint64_t skipped = 0;

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class Feed;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

namespace ud = vantrel::utils::detail;
using ud::WaitList;
using ud::WaitNode;

// One ring slot. Receivers read under the shared lock; the sender overwrites
// under the exclusive one.
template <class T>
struct alignas(64) Slot {
  std::shared_mutex lock;
  std::uint64_t pos = 0;               // the position whose value this holds
  std::atomic<std::size_t> remaining{0};  // receivers yet to read it
  std::optional<T> value;
};

// The queue of one Feed, filled by send under the channel's tail lock.
template <class T>
struct FeedState {
  std::mutex* mutex = nullptr;  // the channel's tail lock
  std::deque<T> queue;
  std::size_t limit = 0;
  std::uint64_t skipped = 0;  // dropped from the front since the last receive
  WaitList waiter;            // its one reader, while it waits

  // Under the tail lock: false when there is something to receive.
  bool enqueue_if_empty(WaitNode& node, bool closed) {
    if (!queue.empty() || skipped != 0 || closed) return false;
    waiter.push_back(node);
    return true;
  }
  void cancel_wait(WaitNode* node) {
    {
      std::lock_guard lock(*mutex);
      if (!waiter.contains(node)) return;
      waiter.erase(*node);
      node->aborted = true;
    }
    node->resume();
  }
};

template <class T>
class Shared {
 public:
  explicit Shared(std::size_t capacity)
      : slots_(std::make_unique<Slot<T>[]>(capacity)), capacity_(capacity), mask_(capacity - 1) {
    // Each slot starts one lap behind, so position i reads as "not yet sent".
    for (std::size_t i = 0; i < capacity; ++i) slots_[i].pos = std::uint64_t{i} - capacity;
  }

  std::expected<std::size_t, SendError<T>> send(T value) {
    std::optional<T> old;  // released after the locks
    ud::WaitList woken;
    std::size_t receivers;
    {
      std::lock_guard tail(tail_mu_);
      receivers = receivers_;
      if (receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
      for (std::size_t i = 0; i < feeds_.size(); ++i) {
        FeedState<T>& feed = *feeds_[i];
        if (feed.queue.size() >= feed.limit) {
          feed.queue.pop_front();
          ++feed.skipped;
        }
        if (ring_receivers_ == 0 && i + 1 == feeds_.size()) {
          feed.queue.push_back(std::move(value));
        } else {
          feed.queue.push_back(value);
        }
        if (!feed.waiter.empty()) woken.push_back(feed.waiter.pop_front());
      }
      // With only feeds the ring stays as it is: a receiver that comes later
      // starts at the tail anyway.
      if (ring_receivers_ != 0) {
        std::uint64_t pos = tail_pos_++;
        Slot<T>& slot = slots_[pos & mask_];
        {
          std::unique_lock write(slot.lock);
          slot.pos = pos;
          slot.remaining.store(ring_receivers_, std::memory_order_relaxed);
          old.swap(slot.value);
          slot.value.emplace(std::move(value));
        }
        if (!waiters_.empty()) {
          if (woken.empty()) {
            woken = waiters_.take_all();
          } else {
            while (!waiters_.empty()) woken.push_back(waiters_.pop_front());
          }
        }
      }
    }
    ud::wake(std::move(woken));
    return receivers;
  }

  std::expected<T, RecvError> try_recv(std::uint64_t& next) {
    Slot<T>& slot = slots_[next & mask_];
    {
      std::shared_lock read(slot.lock);
      if (slot.pos == next) return take(slot, next);
    }
    // Not sent yet, or overwritten: the tail decides which, and whether closed.
    std::lock_guard tail(tail_mu_);
    std::shared_lock read(slot.lock);
    if (slot.pos == next) return take(slot, next);
    if (slot.pos + capacity_ == next) return std::unexpected(RecvError{closed_ ? RecvError::Kind::Closed : RecvError::Kind::Empty});
    // Lagged: resume at the oldest value still kept.
    std::uint64_t oldest = tail_pos_ - capacity_;
    std::uint64_t skipped = oldest - next;
    next = oldest;
    return std::unexpected(RecvError{RecvError::Kind::Lagged, skipped});
  }

  // Under tail_mu_: parks the receiver if its next value is still unsent and
  // the channel open; otherwise it should try again.
  bool enqueue_if_empty(std::uint64_t next, ud::WaitNode& node) {
    Slot<T>& slot = slots_[next & mask_];
    std::shared_lock read(slot.lock);
    if (slot.pos + capacity_ != next || closed_) return false;
    waiters_.push_back(node);
    return true;
  }

  std::uint64_t subscribe() {
    std::lock_guard tail(tail_mu_);
    ++receivers_;
    ++ring_receivers_;
    receivers_seen_.store(receivers_, std::memory_order_relaxed);
    return tail_pos_;
  }

  // A receiver leaves: it no longer counts for future values, and the values
  // it has not read stop waiting for it.
  void unsubscribe(std::uint64_t next) {
    std::uint64_t end;
    {
      std::lock_guard tail(tail_mu_);
      --receivers_;
      --ring_receivers_;
      receivers_seen_.store(receivers_, std::memory_order_relaxed);
      end = tail_pos_;
    }
    std::uint64_t begin = end - next > capacity_ ? end - capacity_ : next;
    for (std::uint64_t p = begin; p != end; ++p) {
      Slot<T>& slot = slots_[p & mask_];
      std::shared_lock read(slot.lock);
      if (slot.pos == p) release(slot);
    }
  }

  // The receiver at `next` becomes `feed`: what it has not read yet moves
  // into the feed's queue (a loss it had suffered counts as skipped), and
  // from now on send queues for it.
  void attach_feed(std::uint64_t next, FeedState<T>& feed) {
    std::lock_guard tail(tail_mu_);
    feed.mutex = &tail_mu_;
    std::uint64_t begin = next;
    if (tail_pos_ - next > capacity_) {
      begin = tail_pos_ - capacity_;
      feed.skipped = begin - next;
    }
    for (std::uint64_t p = begin; p != tail_pos_; ++p) {
      Slot<T>& slot = slots_[p & mask_];
      std::shared_lock read(slot.lock);
      if (slot.pos != p) continue;
      feed.queue.push_back(*slot.value);
      release(slot);
    }
    while (feed.queue.size() > feed.limit) {
      feed.queue.pop_front();
      ++feed.skipped;
    }
    --ring_receivers_;
    feeds_.push_back(&feed);
  }

  void detach_feed(FeedState<T>& feed) {
    std::lock_guard tail(tail_mu_);
    std::erase(feeds_, &feed);
    --receivers_;
    receivers_seen_.store(receivers_, std::memory_order_relaxed);
  }

  // Under the tail lock.
  bool closed() const noexcept { return closed_; }

  std::size_t receiver_count() {
    std::lock_guard tail(tail_mu_);
    return receivers_;
  }
  // Without the lock: may be a moment behind a receiver that comes or goes.
  bool has_receivers() const noexcept { return receivers_seen_.load(std::memory_order_relaxed) != 0; }

  void add_sender() noexcept { senders_.fetch_add(1, std::memory_order_relaxed); }

  void drop_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ud::WaitList woken;
    {
      std::lock_guard tail(tail_mu_);
      closed_ = true;
      woken = waiters_.take_all();
      for (FeedState<T>* feed : feeds_) {
        if (!feed->waiter.empty()) woken.push_back(feed->waiter.pop_front());
      }
    }
    ud::wake(std::move(woken));
  }

  std::mutex& wait_mutex() noexcept { return tail_mu_; }

 private:
  // Under the slot's shared lock. The copy happens before this receiver's
  // count goes, so the last reader may drop the value while others still
  // hold the shared lock: none of them reads it any more.
  T take(Slot<T>& slot, std::uint64_t& next) {
    T v = *slot.value;
    release(slot);
    ++next;
    return v;
  }

  static void release(Slot<T>& slot) {
    if (slot.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) slot.value.reset();
  }

  template <class>
  friend struct ud::CancelWait;
  void cancel_wait(ud::WaitNode* node) {
    {
      std::lock_guard tail(tail_mu_);
      if (!waiters_.contains(node)) return;
      waiters_.erase(*node);
      node->aborted = true;
    }
    node->resume();
  }

  // Read by every receive; kept apart from the tail, which every send writes.
  const std::unique_ptr<Slot<T>[]> slots_;
  const std::uint64_t capacity_;
  const std::uint64_t mask_;
  std::atomic<std::size_t> senders_{1};
  // receivers_ as last set, for a sender that builds its value only when
  // someone can get it.
  std::atomic<std::size_t> receivers_seen_{1};

  alignas(64) std::mutex tail_mu_;
  std::uint64_t tail_pos_ = 0;  // position of the next value sent
  std::size_t receivers_ = 1;       // feeds included
  std::size_t ring_receivers_ = 1;  // those that read the ring
  std::vector<FeedState<T>*> feeds_;
  bool closed_ = false;
  ud::WaitList waiters_;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) noexcept : shared_(other.shared_) {
    if (shared_) shared_->add_sender();
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() {
    if (shared_) shared_->drop_sender();
  }

  // Sends to every current receiver; returns how many there were. With none,
  // fails and gives the value back. Never waits.
  std::expected<std::size_t, SendError<T>> send(T value) { return shared_->send(std::move(value)); }

  // A receiver that sees only values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(shared_, shared_->subscribe()); }

  std::size_t receiver_count() const { return shared_->receiver_count(); }
  // Whether a value sent now could reach anyone, without taking the
  // channel's lock: a sender skips building a value nobody would get.
  bool has_receivers() const noexcept { return shared_->has_receivers(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) noexcept : shared_(std::move(s)) {}

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      leave();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { leave(); }

  // The next value, Lagged (then the oldest kept value follows), or Closed
  // once every sender is gone and all is received. Supports Asio's
  // cancellation: a cancelled receive loses nothing and throws
  // operation_aborted.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      auto r = shared_->try_recv(next_);
      if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
      vantrel::utils::detail::WaitNode node;
      co_await vantrel::utils::detail::park(shared_->wait_mutex(), *shared_, node,
                                            [this](auto& n) { return shared_->enqueue_if_empty(next_, n); });
    }
  }

  // As recv, but Empty instead of waiting.
  std::expected<T, RecvError> try_recv() { return shared_->try_recv(next_); }

  // A new receiver on the same channel that sees only values sent from now on.
  Receiver resubscribe() const { return Receiver(shared_, shared_->subscribe()); }

  // This receiver as a Feed that keeps at most `limit` values (at least one)
  // queued; it goes on from where this one was.
  Feed<T> into_feed(std::size_t limit) && { return Feed<T>(std::exchange(shared_, nullptr), next_, limit); }

 private:
  friend class Sender<T>;
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t next) noexcept : shared_(std::move(s)), next_(next) {}

  void leave() {
    if (shared_) std::exchange(shared_, nullptr)->unsubscribe(next_);
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t next_ = 0;
};

// A receiver whose values send queues for it, up to its limit: past that the
// oldest queued ones are dropped and the next receive reports how many.
template <class T>
class Feed {
 public:
  Feed(Feed&&) noexcept = default;
  Feed& operator=(Feed&&) = delete;
  Feed(const Feed&) = delete;
  ~Feed() {
    if (shared_) shared_->detach_feed(*state_);
  }

  // Everything queued, moved into `out` (emptied first), once there is
  // something; Lagged before the values kept after a loss; Closed once every
  // sender is gone and all is received. Cancellation as Receiver::recv.
  asio::awaitable<std::expected<void, RecvError>> recv(std::deque<T>& out) {
    for (;;) {
      auto r = try_recv(out);
      if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
      vantrel::utils::detail::WaitNode node;
      co_await vantrel::utils::detail::park(*state_->mutex, *state_, node,
                                            [this](auto& n) { return state_->enqueue_if_empty(n, shared_->closed()); });
    }
  }

  // As recv, but Empty instead of waiting.
  std::expected<void, RecvError> try_recv(std::deque<T>& out) {
    out.clear();
    std::lock_guard lock(*state_->mutex);
    if (state_->skipped != 0) return std::unexpected(RecvError{RecvError::Kind::Lagged, std::exchange(state_->skipped, 0)});
    if (!state_->queue.empty()) {
      out.swap(state_->queue);
      return {};
    }
    return std::unexpected(RecvError{shared_->closed() ? RecvError::Kind::Closed : RecvError::Kind::Empty});
  }

 private:
  friend class Receiver<T>;
  Feed(std::shared_ptr<detail::Shared<T>> s, std::uint64_t next, std::size_t limit)
      : shared_(std::move(s)), state_(std::make_unique<detail::FeedState<T>>()) {
    state_->limit = std::max<std::size_t>(limit, 1);
    shared_->attach_feed(next, *state_);
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::unique_ptr<detail::FeedState<T>> state_;  // where send finds it
};

// A channel holding `capacity` values (rounded up to a power of two; 0 counts
// as 1) with one sender and one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(std::bit_ceil(std::max<std::size_t>(capacity, 1)));
  Receiver<T> rx(shared, 0);
  return {Sender<T>(std::move(shared)), std::move(rx)};
}

}  // namespace vantrel::utils::broadcast
