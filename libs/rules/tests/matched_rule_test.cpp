#include "rules/matched_rule.hpp"

#include <gtest/gtest.h>

#include "utils/json/parse.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;

TEST(MatchedRuleTest, JsonForm) {
  struct Case {
    MatchedRule rule;
    const char* text;
  };
  const Case cases[] = {
      {{"r1", std::nullopt, {}, "unknown"},
       R"({"rule_id":"r1","rule_name":null,"matched_conditions":[],"action_type":"unknown"})"},
      {{"tmp_retry_bp_1", "Retry \"api\"\n", {"domain: a.com, *.b.com", "url: https://a.com/x?q=é"},
        "quick_retry_breakpoint"},
       R"({"rule_id":"tmp_retry_bp_1","rule_name":"Retry \"api\"\n",)"
       R"("matched_conditions":["domain: a.com, *.b.com","url: https://a.com/x?q=é"],)"
       R"("action_type":"quick_retry_breakpoint"})"},
  };
  for (const auto& c : cases) {
    const std::string text = json::to_json(c.rule);
    EXPECT_EQ(text, c.text);
    auto back = json::from_value<MatchedRule>(json::parse(text).value());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.rule);
  }
}

TEST(MatchedRuleTest, StoredListReading) {
  struct Case {
    const char* input;
    const char* result;  // "ok" or the error text
  };
  const Case cases[] = {
      {R"([{"rule_id":"a","matched_conditions":["port: 80"],"action_type":"forward"}])", "ok"},
      {R"([{"rule_id":"a","rule_name":null,"matched_conditions":[],"action_type":"delay","x":{}}])", "ok"},
      {R"([{"rule_id":"a","action_type":"forward"}])", "missing field `matched_conditions`"},
      {R"([{"rule_id":"a","matched_conditions":null,"action_type":"forward"}])",
       "invalid type: null, expected a sequence"},
      {R"([{"rule_id":"a","matched_conditions":[null],"action_type":"forward"}])",
       "invalid type: null, expected a string"},
      {R"([["a","n",[],"reject"]])", "ok"},
  };
  for (const auto& c : cases) {
    auto r = json::from_value<std::vector<MatchedRule>>(json::parse(c.input).value());
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.result) << c.input;
  }
  auto first = json::from_value<std::vector<MatchedRule>>(json::parse(cases[0].input).value());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at(0), (MatchedRule{"a", std::nullopt, {"port: 80"}, "forward"}));
}

}  // namespace
}  // namespace vantrel::rules
