#include "platform/rule_logging.hpp"

#include <atomic>

#include "utils/process_registry.hpp"

namespace vantrel::platform {
namespace {

struct RuleLogging {
  std::atomic<bool> enabled{false};
};

std::atomic<bool>& rule_logging() { return utils::process_registry().get<RuleLogging>().enabled; }

}  // namespace

bool config_rule_logging_enabled() noexcept { return rule_logging().load(std::memory_order_relaxed); }

void set_config_rule_logging_enabled(bool enabled) noexcept { rule_logging().store(enabled, std::memory_order_relaxed); }

}  // namespace vantrel::platform
