#include "rules/forward_config.hpp"

#include <gtest/gtest.h>

#include "support/json_helpers.hpp"

#include <set>

#include "utils/json/parse.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;

using testing_support::j;
using testing_support::read;
using testing_support::read_error;

TEST(RuleActionConfigTest, BreakpointConditionDefaults) {
  const auto action = read<RuleActionConfig>(
      R"({"type":"breakpoint","mode":"response","timeoutSec":10,"priority":-5,"preset":"p",)"
      R"("condition":{"logic":"OR","conditions":[{"field":"status","operator":"gte"},)"
      R"({"field":"header:x-a","operator":"exists","value":"1"}]}})");
  const auto& bp = std::get<RuleActionConfig::Breakpoint>(action);
  EXPECT_EQ(bp.mode, BreakpointMode::Response);
  EXPECT_EQ(bp.timeout_sec, 10);
  EXPECT_EQ(bp.priority, -5);
  ASSERT_TRUE(bp.condition);
  EXPECT_EQ(bp.condition->logic, "OR");
  ASSERT_EQ(bp.condition->conditions.size(), 2u);
  EXPECT_EQ(bp.condition->conditions[0], (BreakpointCondition{"status", BreakpointOperator::Gte, ""}));
  EXPECT_EQ(json::to_json(*bp.condition),
            R"({"logic":"OR","conditions":[{"field":"status","operator":"gte","value":""},)"
            R"({"field":"header:x-a","operator":"exists","value":"1"}]})");
  EXPECT_EQ(read_error<BreakpointCondition>(R"({"field":"url","operator":"eq","value":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_error<BreakpointCondition>(R"({"operator":"eq"})"), "missing field `field`");
}

TEST(RuleEngineSettingsTest, LoggingOnByDefault) {
  EXPECT_TRUE(read<RuleEngineSettings>("{}").enable_logging);
  EXPECT_FALSE(read<RuleEngineSettings>(R"({"enableLogging":false})").enable_logging);
  EXPECT_EQ(json::to_json(RuleEngineSettings{}), R"({"enableLogging":true})");
  EXPECT_EQ(read_error<RuleEngineSettings>(R"({"enableLogging":null})"), "invalid type: null, expected a boolean");
}

}  // namespace
}  // namespace vantrel::rules
