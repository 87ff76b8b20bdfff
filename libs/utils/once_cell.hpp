// A cell written once and read many times, for process-wide singletons: the
// configuration store, the breakpoint manager. Reads after the write are one
// acquire load. Initialisation through get_or_init runs once even when many
// threads ask at the same time; those arriving meanwhile wait for it (briefly,
// on a condition variable: start-up work, not for io threads' hot paths).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace vantrel::utils {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  ~OnceCell() {
    if (state_.load(std::memory_order_acquire) == kReady) std::destroy_at(ptr());
  }

  // Stores the value unless the cell holds one already (then false). Waits
  // for an initialisation under way.
  bool set(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return state_.load(std::memory_order_relaxed) != kBusy; });
    if (state_.load(std::memory_order_relaxed) == kReady) return false;
    std::construct_at(ptr(), std::move(value));
    publish();
    return true;
  }

  // The value, or nullptr before it is set.
  const T* get() const noexcept { return state_.load(std::memory_order_acquire) == kReady ? ptr() : nullptr; }

  // The value, made by f() if the cell is empty. f runs at most once at a
  // time; if it throws, the cell stays empty, the exception passes to this
  // caller and a later call tries again. f must not use this cell.
  template <class F>
  const T& get_or_init(F&& f) {
    if (const T* v = get()) return *v;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return state_.load(std::memory_order_relaxed) != kBusy; });
    if (state_.load(std::memory_order_relaxed) == kReady) return *ptr();
    state_.store(kBusy, std::memory_order_relaxed);
    lock.unlock();
    try {
      std::construct_at(ptr(), std::forward<F>(f)());
    } catch (...) {
      lock.lock();
      state_.store(kEmpty, std::memory_order_relaxed);
      cv_.notify_all();
      throw;
    }
    lock.lock();
    publish();
    return *ptr();
  }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kBusy = 1;
  static constexpr std::uint8_t kReady = 2;

  // Under mu_.
  void publish() {
    state_.store(kReady, std::memory_order_release);
    cv_.notify_all();
  }

  T* ptr() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* ptr() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

  std::atomic<std::uint8_t> state_{kEmpty};
  std::mutex mu_;
  std::condition_variable cv_;
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vantrel::utils
