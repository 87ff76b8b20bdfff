// Background work the program owns: every task started through a group is
// known to it until it ends, so the exit can cancel what is still running and
// wait until all of it has finished, instead of leaving detached tasks to be
// destroyed unresumed with the runtime.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vantrel::utils {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  static std::shared_ptr<TaskGroup> create();

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Runs `task` on a strand of its own over `executor`. A cancelled task ends
  // quietly; any other exception escaping it is printed to stderr. After
  // close() nothing new starts (false, and `task` is dropped unrun).
  bool spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  // Asks every running task to stop (terminal cancellation, delivered on the
  // task's own strand) and refuses new ones.
  void close();

  // Completes once no task of the group is running any more (at once when
  // none is). Await it after close() for a clean exit.
  boost::asio::awaitable<void> join();

  std::size_t running() const;

 private:
  TaskGroup() = default;
  struct Entry;
  struct Waiter;
  void finished(std::list<std::shared_ptr<Entry>>::iterator entry);

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::list<std::shared_ptr<Entry>> entries_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vantrel::utils
