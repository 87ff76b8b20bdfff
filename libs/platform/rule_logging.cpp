#include "platform/rule_logging.hpp"

#include <atomic>

namespace vantrel::platform {
namespace {
std::atomic<bool> g_rule_logging{false};
}  // namespace

bool config_rule_logging_enabled() noexcept { return g_rule_logging.load(std::memory_order_relaxed); }

void set_config_rule_logging_enabled(bool enabled) noexcept {
  g_rule_logging.store(enabled, std::memory_order_relaxed);
}

}  // namespace vantrel::platform
