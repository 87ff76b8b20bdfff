// The program's asynchronous runtime: one io_context per io thread for all
// network work and timers, and one thread pool for calls that block (files,
// SQLite, getaddrinfo, /proc scans). A connection is pinned to one io thread
// (`next_executor`), so what completes for it runs on the thread that saw it
// complete, with no wake-up of another thread; everything else runs on the
// first io thread (`executor`). Beside it, the glue every task needs:
// detaching a task, awaiting blocking work, and driving a task to completion
// from a plain thread during start-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "utils/error.hpp"

namespace vantrel::utils {

namespace asio = boost::asio;

struct RuntimeOptions {
  // Io threads, each running an io_context of its own; 0 means one per hardware core.
  std::size_t io_threads = 0;
  // Threads of the blocking pool; 0 means max(16, 2 x cores). Blocking calls
  // such as getaddrinfo can take seconds, so the pool is wider than the cores.
  std::size_t blocking_threads = 0;
  // One more io thread, outside the rotation of next_executor(), for work that
  // must not wait in line behind the connections: the interface's pages and
  // their live events.
  bool side_thread = false;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops both thread sets and joins them. Tasks still pending are destroyed
  // without being resumed. Must not run on one of this runtime's threads.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first io thread's: listeners, timers and tasks of the whole program.
  asio::io_context::executor_type executor() noexcept { return contexts_.front()->get_executor(); }
  asio::io_context& io_context() noexcept { return *contexts_.front(); }
  // The io threads in turn: one for each new connection, which then runs on it
  // alone.
  asio::io_context::executor_type next_executor() noexcept;
  // The side thread's, when the runtime has one; executor() otherwise.
  asio::io_context::executor_type side_executor() noexcept {
    return contexts_[contexts_.size() > rotation_ ? rotation_ : 0]->get_executor();
  }
  asio::thread_pool& blocking_pool() noexcept { return blocking_; }
  // The io threads of the rotation (the side thread not counted).
  std::size_t io_threads() const noexcept { return rotation_; }

  // True on one of this runtime's io threads.
  bool running_in_this_thread() noexcept { return current() == this; }

  // Asks both thread sets to stop; returns at once and may be called from any
  // thread, tasks included. Pending work is abandoned.
  void stop() noexcept;

  // The runtime whose io thread the caller is on, or nullptr.
  static Runtime* current() noexcept;

 private:
  void run_io_thread(std::size_t index);

  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  // Destroyed in reverse: pending blocking jobs hold io work and io coroutine
  // frames, so the pool goes first and the io_contexts last.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  std::atomic<std::size_t> next_context_{0};
  std::size_t rotation_ = 0;  // the first contexts_, which next_executor() hands out
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::once_flag stopped_;
};

// Cancellation is the one exception that crosses module boundaries: a
// cancelled Asio operation throws operation_aborted up through the awaiting
// coroutines. The task roots below turn it back into an outcome.

// Whether `e` is the cancellation of an awaited operation.
bool is_cancellation(const std::exception_ptr& e) noexcept;

// What a cancelled task's Result holds: the I/O error of the aborted operation.
ProxyError cancelled_error();

// Starts a task that nobody awaits. A cancelled task ends quietly; any other
// exception escaping it is printed to stderr, never dropped silently.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

// Runs f on the given blocking pool and resumes the awaiting coroutine on its
// own executor with f's result; an exception from f is rethrown there. The
// blocking call itself cannot be interrupted by cancellation.
template <class F, class R = std::decay_t<std::invoke_result_t<F&>>>
asio::awaitable<R> spawn_blocking(asio::thread_pool::executor_type pool, F f);

// The same on the blocking pool of the runtime the caller runs on.
template <class F, class R = std::decay_t<std::invoke_result_t<F&>>>
asio::awaitable<R> spawn_blocking(F f);

// Runs a task on the runtime and waits for its result on the calling thread,
// for start-up code on a thread of its own. Calling it from one of the
// runtime's io threads would wait on itself, so that aborts the program.
// A Result task that is cancelled returns cancelled_error(); other exceptions
// (and the cancellation of a task of any other type) are rethrown here.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> task);

// ---------------------------------------------------------------------------

namespace detail {

[[noreturn]] void block_on_from_runtime_thread();

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class R, class F, class Handler>
void run_blocking_job(F& f, Handler& handler) {
  std::exception_ptr error;
  std::optional<R> value;
  try {
    value.emplace(f());
  } catch (...) {
    error = std::current_exception();
  }
  // Everything moves to the awaiting side: nothing of the result is released
  // on this thread after the other has resumed.
  auto ex = handler.get_executor();
  asio::post(ex, [h = std::move(handler), e = std::move(error), v = std::move(value)]() mutable {
    std::move(h)(std::move(e), std::move(v));
  });
}

// A coroutine suspended on one of the locks or channels of this library. The
// owner links the node into its queue under its own std::mutex and takes it
// out exactly once, to wake it or because its wait was cancelled. The node
// lives in the waiting coroutine's frame, so parking allocates nothing.
class WaitNode {
 public:
  using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  // Resumes the coroutine through its own executor, never inline in the
  // caller. The node may be gone as soon as this returns.
  void resume() {
    Handler h = std::move(*handler);
    handler.reset();
    asio::post(std::move(h));
  }

  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool aborted = false;
  std::uint8_t tag = 0;  // the owner's own mark (reader or writer)
  std::optional<Handler> handler;
};

// An intrusive FIFO of nodes, guarded by its owner's mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(WaitList&& o) noexcept
      : head_(std::exchange(o.head_, nullptr)), tail_(std::exchange(o.tail_, nullptr)) {}
  WaitList& operator=(WaitList&& o) noexcept {
    std::swap(head_, o.head_);
    std::swap(tail_, o.tail_);
    return *this;
  }
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  WaitNode* front() const noexcept { return head_; }
  WaitNode* back() const noexcept { return tail_; }

  void push_back(WaitNode& n) noexcept {
    n.prev = tail_;
    n.next = nullptr;
    (tail_ ? tail_->next : head_) = &n;
    tail_ = &n;
  }

  void erase(WaitNode& n) noexcept {
    (n.prev ? n.prev->next : head_) = n.next;
    (n.next ? n.next->prev : tail_) = n.prev;
    n.prev = n.next = nullptr;
  }

  bool contains(const WaitNode* key) const noexcept {
    for (WaitNode* n = head_; n; n = n->next)
      if (n == key) return true;
    return false;
  }

  WaitNode& pop_front() noexcept {
    WaitNode& n = *head_;
    erase(n);
    return n;
  }

  // Moves every node out; wake them with wake() after the owner's mutex is
  // released.
  WaitList take_all() noexcept { return std::move(*this); }

  void resume_all() {
    for (WaitNode* n = head_; n;) {
      WaitNode* next = n->next;  // n may be gone once resumed
      n->resume();
      n = next;
    }
    head_ = tail_ = nullptr;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Resumes a detached batch of waiters that were all released at once (a
// broadcast send, readers let in together). The waker pays for one post: the
// batch runs on the first waiter's executor and resumes the others from there,
// each through its own executor. Wakers are often one hot thread feeding many
// waiters, and every post to an idle io thread costs that thread a wake-up.
class WakeBatch {
 public:
  explicit WakeBatch(WaitList list) noexcept : list_(std::move(list)) {}
  WakeBatch(WakeBatch&&) noexcept = default;
  WakeBatch& operator=(WakeBatch&&) = delete;
  // Dropped unrun because its executor shut down: still release everyone.
  ~WakeBatch() { list_.resume_all(); }

  void operator()() {
    WaitNode& first = list_.pop_front();
    list_.resume_all();
    // This runs on first's executor already, so dispatch resumes it here.
    WaitNode::Handler h = std::move(*first.handler);
    first.handler.reset();
    asio::dispatch(std::move(h));
  }

 private:
  WaitList list_;
};

inline void wake(WaitList list) {
  if (list.empty()) return;
  if (list.front() == list.back()) {
    list.resume_all();
    return;
  }
  auto ex = list.front()->handler->get_executor();
  asio::post(ex, WakeBatch(std::move(list)));
}

// Installed in the waiting coroutine's cancellation slot. The owner's
// cancel_wait(node), under its mutex, finds out whether `node` is still in its
// queue and if so unlinks it, sets `aborted`, lets others that the node held
// back go on, and resumes it. Asio may deliver the cancellation while the
// coroutine is already resuming on another thread, so `node` is only a key
// until it is found in the queue.
template <class Owner>
struct CancelWait {
  Owner* owner;
  WaitNode* node;
  void operator()(asio::cancellation_type type) const {
    constexpr auto kinds = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                           asio::cancellation_type::total;
    if ((type & kinds) != asio::cancellation_type::none) owner->cancel_wait(node);
  }
};

// Suspends the calling coroutine on `owner`. `enqueue(node)` runs with `mutex`
// held and either links the node (true) or finds the wait unnecessary (false,
// and the coroutine goes on at once). A cancelled wait ends in an
// operation_aborted system_error, as Asio's own operations do.
template <class Owner, class Enqueue>
asio::awaitable<void> park(std::mutex& mutex, Owner& owner, WaitNode& node, Enqueue enqueue) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](WaitNode::Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        node.handler.emplace(std::move(handler));
        std::unique_lock lock(mutex);
        if (!enqueue(node)) {
          lock.unlock();
          node.resume();
          return;
        }
        // Installed under the mutex so no waker can resume the coroutine first.
        if (slot.is_connected()) slot.template emplace<CancelWait<Owner>>(&owner, &node);
      },
      asio::use_awaitable);
  if (node.aborted) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

template <class F, class R>
asio::awaitable<R> spawn_blocking(asio::thread_pool::executor_type pool, F f) {
  if constexpr (std::is_void_v<R>) {
    auto wrapped = [fn = std::move(f)]() mutable {
      fn();
      return true;
    };
    co_await spawn_blocking(pool, std::move(wrapped));
  } else {
    using Signature = void(std::exception_ptr, std::optional<R>);
    std::optional<R> value = co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [pool](auto handler, F fn) {
          // Keeps the awaiting coroutine's context alive while the job runs.
          auto work = asio::make_work_guard(handler.get_executor());
          asio::post(pool, [h = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
            detail::run_blocking_job<R>(fn, h);
          });
        },
        asio::use_awaitable, std::move(f));
    co_return std::move(*value);
  }
}

template <class F, class R>
asio::awaitable<R> spawn_blocking(F f) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("spawn_blocking called outside a runtime thread");
  co_return co_await spawn_blocking(rt->blocking_pool().get_executor(), std::move(f));
}

template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
  if (runtime.running_in_this_thread()) detail::block_on_from_runtime_thread();
  std::promise<T> promise;
  std::future<T> result = promise.get_future();
  // A wrapper rather than co_spawn's own result, which would need T to be
  // default-constructible.
  auto run = [](asio::awaitable<T> t, std::promise<T> p) -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p.set_value();
      } else {
        p.set_value(co_await std::move(t));
      }
    } catch (...) {
      std::exception_ptr e = std::current_exception();
      if constexpr (detail::IsResult<T>::value) {
        if (is_cancellation(e)) {
          p.set_value(fail(cancelled_error()));
          co_return;
        }
      }
      p.set_exception(std::move(e));
    }
  };
  asio::co_spawn(runtime.executor(), run(std::move(task), std::move(promise)), asio::detached);
  return result.get();
}

}  // namespace vantrel::utils
