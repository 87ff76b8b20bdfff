// The one door to process-wide state. A library that keeps state for the whole
// process (a switch, a list of this process's listeners, parsed certificates)
// keeps it in a slot of the current registry instead of a static of its own, so
// a test can put a fresh registry in place for its duration and run in any
// order without seeing what an earlier test left behind.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace vantrel::utils {

class ProcessRegistry {
 public:
  ProcessRegistry() = default;
  ~ProcessRegistry();
  ProcessRegistry(const ProcessRegistry&) = delete;
  ProcessRegistry& operator=(const ProcessRegistry&) = delete;

  // The slot of type T, default-constructed on first use. Safe from any
  // thread; after the first use it costs one atomic load.
  template <class T>
  T& get() {
    const std::size_t i = slot_index<T>();
    if (void* p = slots_[i].load(std::memory_order_acquire)) return *static_cast<T*>(p);
    return *static_cast<T*>(create(i, [] { return static_cast<void*>(new T()); },
                                   [](void* p) { delete static_cast<T*>(p); }));
  }

  static constexpr std::size_t kMaxSlots = 32;

 private:
  static std::size_t next_slot_index();
  template <class T>
  static std::size_t slot_index() {
    static const std::size_t index = next_slot_index();
    return index;
  }
  void* create(std::size_t index, void* (*make)(), void (*destroy)(void*));

  std::array<std::atomic<void*>, kMaxSlots> slots_{};
  std::array<void (*)(void*), kMaxSlots> destroy_{};
  std::mutex mutex_;
};

// The registry in use: the program's own, or the innermost scoped one.
ProcessRegistry& process_registry() noexcept;

// Puts a fresh registry in place for the whole process while it lives (tests
// of one binary run one at a time) and restores the previous one after. Scopes
// nest; they end in reverse order.
class ScopedProcessRegistry {
 public:
  ScopedProcessRegistry();
  ~ScopedProcessRegistry();
  ScopedProcessRegistry(const ScopedProcessRegistry&) = delete;
  ScopedProcessRegistry& operator=(const ScopedProcessRegistry&) = delete;

  ProcessRegistry& registry() noexcept { return own_; }

 private:
  ProcessRegistry own_;
  ProcessRegistry* previous_;
};

}  // namespace vantrel::utils
