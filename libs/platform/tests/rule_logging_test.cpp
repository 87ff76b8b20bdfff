#include "platform/rule_logging.hpp"

#include <gtest/gtest.h>

#include "utils/process_registry.hpp"

namespace vantrel::platform {
namespace {

TEST(RuleLoggingTest, SwitchBelongsToTheRegistryInUse) {
  utils::ScopedProcessRegistry outer;
  set_config_rule_logging_enabled(true);
  {
    utils::ScopedProcessRegistry inner;
    EXPECT_FALSE(config_rule_logging_enabled());  // off until set
    set_config_rule_logging_enabled(true);
    set_config_rule_logging_enabled(false);
  }
  EXPECT_TRUE(config_rule_logging_enabled());
}

}  // namespace
}  // namespace vantrel::platform
