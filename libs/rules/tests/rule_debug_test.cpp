#include "rules/rule_debug.hpp"

#include <gtest/gtest.h>

namespace vantrel::rules {
namespace {

using utils::debug::to_string;

TEST(RuleDebugTest, MatchConfigForms) {
  using V = PortMatcherValueConfig;
  EXPECT_EQ(to_string(PortMatcherConfig{PortMatcherTypeConfig::Single, V::Single{{443}}}),
            "PortMatcherConfig { matcher_type: Single, value: Single(443) }");
  EXPECT_EQ(to_string(PortMatcherConfig{PortMatcherTypeConfig::Range, V::Range{{{8000, 9000}}}}),
            "PortMatcherConfig { matcher_type: Range, value: Range([8000, 9000]) }");
  EXPECT_EQ(to_string(PortMatcherConfig{PortMatcherTypeConfig::List, V::List{{{80, 443, 8080}}}}),
            "PortMatcherConfig { matcher_type: List, value: List([80, 443, 8080]) }");
  EXPECT_EQ(to_string(StringMatcherConfig{StringMatcherTypeConfig::Wildcard, "*.local"}),
            R"(StringMatcherConfig { matcher_type: Wildcard, value: "*.local" })");
  EXPECT_EQ(to_string(MethodMatcherValueConfig{method_value::List{{{"GET", "POST"}}}}), R"(List(["GET", "POST"]))");
}

TEST(RuleDebugTest, EnumerationNames) {
  using C = ResponseFilterComparisonConfig;
  std::string names;
  for (C c : {C::Eq, C::Neq, C::Gt, C::Lt, C::Gte, C::Lte, C::Contains, C::Equals, C::Exists, C::Regex}) {
    names += to_string(c) + " ";
  }
  EXPECT_EQ(names, "Eq Neq Gt Lt Gte Lte Contains Equals Exists Regex ");
  EXPECT_EQ(to_string(ResponseSourceConfig::Local), "Local");
  EXPECT_EQ(to_string(ResponseSourceConfig::Remote), "Remote");
  EXPECT_EQ(to_string(OriginProtocolConfig::All), "All");
}

}  // namespace
}  // namespace vantrel::rules
