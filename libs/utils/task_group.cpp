#include "utils/task_group.hpp"

#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/oneshot.hpp"
#include "utils/runtime.hpp"

namespace vantrel::utils {

namespace asio = boost::asio;

// One running task: its strand, and the signal that cancels it. The signal is
// only ever touched on that strand (Asio's signals are not thread-safe).
struct TaskGroup::Entry {
  explicit Entry(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

struct TaskGroup::Waiter {
  explicit Waiter(oneshot::Sender<bool> s) : sender(std::move(s)) {}
  oneshot::Sender<bool> sender;
};

std::shared_ptr<TaskGroup> TaskGroup::create() { return std::shared_ptr<TaskGroup>(new TaskGroup()); }

TaskGroup::~TaskGroup() = default;

bool TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto entry = std::make_shared<Entry>(asio::make_strand(executor));
  std::list<std::shared_ptr<Entry>>::iterator it;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    it = entries_.insert(entries_.end(), entry);
  }
  // The completion runs on the strand; it holds the group, so the group
  // outlives every task it started.
  auto done = [self = shared_from_this(), entry, it](std::exception_ptr e) {
    if (e && !is_cancellation(e)) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "vantrel: background task failed: %s\n", ex.what());
      } catch (...) {
        std::fprintf(stderr, "vantrel: background task failed\n");
      }
    }
    self->finished(it);
  };
  asio::co_spawn(entry->strand, std::move(task), asio::bind_cancellation_slot(entry->signal.slot(), std::move(done)));
  return true;
}

void TaskGroup::finished(std::list<std::shared_ptr<Entry>>::iterator entry) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
    if (entries_.empty()) {
      woken.assign(waiters_.begin(), waiters_.end());
      waiters_.clear();
    }
  }
  for (auto& w : woken) (void)w->sender.send(true);
}

void TaskGroup::close() {
  std::vector<std::shared_ptr<Entry>> running;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    running.assign(entries_.begin(), entries_.end());
  }
  for (auto& entry : running) {
    asio::post(entry->strand, [entry] { entry->signal.emit(asio::cancellation_type::terminal); });
  }
}

asio::awaitable<void> TaskGroup::join() {
  std::optional<oneshot::Receiver<bool>> receiver;
  {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) co_return;
    auto [tx, rx] = oneshot::channel<bool>();
    waiters_.push_back(std::make_shared<Waiter>(std::move(tx)));
    receiver.emplace(std::move(rx));
  }
  auto ended = co_await receiver->recv();
  (void)ended;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vantrel::utils
