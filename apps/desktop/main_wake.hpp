// What the main thread of a run waits for (MainWake): the core's run hands it
// the first signal and the end of the core's assembly, and the headless
// front's application wakes it when the interface asks the program to end.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "proxy_state.hpp"

namespace vantrel::app {

// What the main thread waits for: the first signal (or exit request), and
// the end of the core's assembly, whichever comes first.
class MainWake {
 public:
  static constexpr int kExitRequested = -1;

  void signal(int signo) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (signo_ != 0) return;
      signo_ = signo;
      hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook();
  }
  // Called (on the thread that signals) with the first signal or exit
  // request, for a main thread that does not sit in wait_signal().
  void on_signal(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // The interface asked the program to end (after its clean-up).
  void exit_requested() { signal(kExitRequested); }
  void assembled(std::optional<ProxyState> state) {
    {
      std::lock_guard lock(mutex_);
      state_ = std::move(state);
      assembled_ = true;
    }
    changed_.notify_all();
  }
  // True when a signal came while the assembly still ran.
  bool signalled_before_assembly() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return signo_ != 0 || assembled_; });
    return !assembled_;
  }
  bool signalled() {
    std::lock_guard lock(mutex_);
    return signo_ != 0;
  }
  std::optional<ProxyState> take_state() {
    std::lock_guard lock(mutex_);
    return std::move(state_);
  }
  void wait_signal() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return signo_ != 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int signo_ = 0;
  std::function<void()> hook_;
  bool assembled_ = false;
  std::optional<ProxyState> state_;
};

}  // namespace vantrel::app
