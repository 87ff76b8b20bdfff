#include "protocols/engines/http2/window_budget.hpp"

#include <utility>

#include "utils/process_registry.hpp"

namespace vantrel::protocols::http2 {

namespace {

struct ProcessWindowBudget {
  std::shared_ptr<H2WindowBudget> budget = std::make_shared<H2WindowBudget>(64 << 20);
};

}  // namespace

std::shared_ptr<H2WindowBudget> process_window_budget() {
  return utils::process_registry().get<ProcessWindowBudget>().budget;
}

bool H2WindowBudget::try_take(std::size_t n) noexcept {
  std::size_t taken = taken_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || taken > limit_ - n) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + n, std::memory_order_relaxed));
  return true;
}

void H2WindowBudget::give_back(std::size_t n) {
  if (n == 0) return;
  taken_.fetch_sub(n);
  // Nobody waits but while the budget is spent: one load on the common path.
  const std::size_t need = least_need_.load();
  if (need != kNobody && room_for(need)) wake_all();
}

void H2WindowBudget::when_room(std::size_t need, std::function<void()> wake) {
  {
    const std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(wake));
    if (need < least_need_.load()) least_need_.store(need);
  }
  // Bytes given back between the caller's failed take and its registration
  // found nobody waiting.
  if (room_for(need)) wake_all();
}

void H2WindowBudget::wake_all() {
  std::vector<std::function<void()>> woken;
  {
    const std::lock_guard lock(mutex_);
    woken.swap(waiters_);
    least_need_.store(kNobody);
  }
  for (auto& wake : woken) wake();
}

}  // namespace vantrel::protocols::http2
