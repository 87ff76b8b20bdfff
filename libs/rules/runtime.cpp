#include "rules/runtime.hpp"

#include <atomic>

#include "utils/process_registry.hpp"

namespace vantrel::rules {

namespace {

// An atomic flag: a write can never leave a torn value behind, so there is no
// damaged state for readers to treat as "on".
struct RuleLogging {
  std::atomic<bool> enabled{true};
};

std::atomic<bool>& flag() { return utils::process_registry().get<RuleLogging>().enabled; }

}  // namespace

bool rule_logging_enabled() noexcept { return flag().load(std::memory_order_relaxed); }

void set_rule_logging_enabled(bool enabled) noexcept { flag().store(enabled, std::memory_order_relaxed); }

}  // namespace vantrel::rules
