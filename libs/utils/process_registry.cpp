#include "utils/process_registry.hpp"

#include <cstdio>
#include <cstdlib>

namespace vantrel::utils {

namespace {

ProcessRegistry& program_registry() {
  // Never destroyed: slots may be read by threads still running at exit.
  static ProcessRegistry* const registry = new ProcessRegistry();
  return *registry;
}

std::atomic<ProcessRegistry*> g_current{nullptr};

}  // namespace

ProcessRegistry::~ProcessRegistry() {
  for (std::size_t i = 0; i < kMaxSlots; ++i) {
    if (void* p = slots_[i].load(std::memory_order_acquire)) destroy_[i](p);
  }
}

std::size_t ProcessRegistry::next_slot_index() {
  static std::atomic<std::size_t> next{0};
  const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
  if (i >= kMaxSlots) {
    std::fputs("vantrel: more process-wide slots than ProcessRegistry::kMaxSlots\n", stderr);
    std::abort();
  }
  return i;
}

void* ProcessRegistry::create(std::size_t index, void* (*make)(), void (*destroy)(void*)) {
  std::lock_guard lock(mutex_);
  if (void* p = slots_[index].load(std::memory_order_acquire)) return p;
  void* p = make();
  destroy_[index] = destroy;
  slots_[index].store(p, std::memory_order_release);
  return p;
}

ProcessRegistry& process_registry() noexcept {
  if (ProcessRegistry* r = g_current.load(std::memory_order_acquire)) return *r;
  return program_registry();
}

ScopedProcessRegistry::ScopedProcessRegistry() : previous_(g_current.exchange(&own_, std::memory_order_acq_rel)) {}

ScopedProcessRegistry::~ScopedProcessRegistry() { g_current.store(previous_, std::memory_order_release); }

}  // namespace vantrel::utils
