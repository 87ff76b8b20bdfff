#include "rules/rule_validation.hpp"

#include <string>

#include <gtest/gtest.h>

#include "rules/regex_cache.hpp"
#include "support/json_helpers.hpp"

namespace vantrel::rules {
namespace {

using testing_support::read;

// A rule on a.test whose other keys are `extra` (JSON members after `match`).
ForwardRuleConfig pattern_rule(const std::string& match, const std::string& extra) {
  return read<ForwardRuleConfig>(R"j({"id":"r","description":"d","enabled":false,"match":{)j" + match + "}" +
                                 (extra.empty() ? "" : "," + extra) + "}");
}

std::string replace_in_body(const std::string& side, const std::string& find, const std::string& use_regex) {
  return R"j({"type":"modify_)j" + side + R"j(","operations":[{"type":"set_)j" + side +
         R"j(_headers","entries":[]},{"type":"text_replace_)j" + side + R"j(_body","find":")j" + find +
         R"j(","replace":"x")j" + (use_regex.empty() ? "" : R"j(,"useRegex":)j" + use_regex) + "}]}";
}

TEST(ValidateRulePatternsTest, EveryRegexFieldIsCompiledAndNamedWhenItFails) {
  struct Case {
    std::string match;
    std::string extra;
    const char* field;  // nullptr: the rule passes
    const char* error;  // RE2's message
  };
  const std::string lookbehind = R"j((?<=h)ello)j";
  const Case cases[] = {
      {R"j("domain":{"type":"regex","value":"(?<=h)ello"})j", "", "match.domain.value", "invalid perl operator: (?<"},
      {R"j("domains":[{"type":"exact","value":"a.test"},{"type":"regex","value":"a{2,1}"}])j", "",
       "match.domains[1].value", "invalid repetition size: {2,1}"},
      {R"j("path":{"type":"regex","value":"^/api/("})j", "", "match.path.value", "missing ): ^/api/("},
      {R"j("query":{"id":{"type":"regex","value":"(\\d)\\1"}})j", "", "match.query.id.value",
       "invalid escape sequence: \\1"},
      {R"j("headers":{"User-Agent":{"type":"regex","value":"(?=curl)curl"}})j", "", "match.headers.User-Agent.value",
       "invalid perl operator: (?="},
      {"", R"j("actions":[{"type":"dns_resolve"},)j" + replace_in_body("request", lookbehind, "true") + "]",
       "actions[1].operations[1].find", "invalid perl operator: (?<"},
      {"", R"j("actions":[)j" + replace_in_body("response", lookbehind, "true") + "]", "actions[0].operations[1].find",
       "invalid perl operator: (?<"},
      {"", R"j("responseFilter":{"conditions":[{"field":"status","op":"eq","value":200},)j"
           R"j({"field":"header","key":"X-A","op":"regex","value":"(?<=h)"}]})j",
       "responseFilter.conditions[1].value", "invalid perl operator: (?<"},
      {"", R"j("responseFilter":{"conditions":[{"field":"content_type","op":"regex","value":"["}]})j",
       "responseFilter.conditions[0].value", "missing ]: ["},
      {"", R"j("responseFilter":{"conditions":[{"field":"body","op":"regex","value":"*"}]})j",
       "responseFilter.conditions[0].value", "no argument for repetition operator: *"},
      // The first failure in document order is the one reported.
      {R"j("path":{"type":"regex","value":"("})j", R"j("actions":[)j" + replace_in_body("request", "(", "true") + "]",
       "match.path.value", "missing ): ("},
      // Texts that are no patterns, and patterns that compile, pass.
      {R"j("domain":{"type":"wildcard","value":"(?<=*"},"path":{"type":"template","value":"/{x}/{x}"})j", "", nullptr,
       nullptr},
      {R"j("path":{"type":"exact","value":"("},"headers":{"A":{"type":"exists","value":"("}})j", "", nullptr, nullptr},
      {R"j("path":{"type":"regex","value":"^/api/(?P<v>\\w+)$"})j", "", nullptr, nullptr},
      {"", R"j("actions":[)j" + replace_in_body("request", lookbehind, "false") + "," +
               replace_in_body("response", lookbehind, "") + "]",
       nullptr, nullptr},
      {"", R"j("actions":[)j" + replace_in_body("response", "(?P<w>h)ello", "true") + "]", nullptr, nullptr},
      {"", R"j("responseFilter":{"conditions":[{"field":"status","op":"regex","value":1},)j"
           R"j({"field":"header","key":"X-A","op":"regex"},{"field":"body","op":"contains","value":"("}]})j",
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const ForwardRuleConfig rule = pattern_rule(c.match, c.extra);
    SCOPED_TRACE(c.match + " " + c.extra);
    const auto checked = validate_rule_patterns(rule);
    const auto whole = validate_forward_rule(rule);
    if (c.field == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
      EXPECT_TRUE(whole) << whole.error();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), utils::ProxyError::Kind::InvalidConfig);
    const std::string expected =
        std::string("Invalid configuration: 正则表达式无法编译 (") + c.field + "): " + c.error;
    EXPECT_EQ(checked.error().to_string(), expected);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().to_string(), expected);
  }
}

// A pattern the engine already holds is checked as any other: one it compiled
// passes, one it refused is still refused with RE2's message.
TEST(ValidateRulePatternsTest, PatternsTheEngineHoldsAreCheckedAlike) {
  ASSERT_NE(shared_regex_cache().get("^/held/(\\d+)$"), nullptr);
  EXPECT_EQ(shared_regex_cache().get("^/held/(", "x"), nullptr);
  EXPECT_TRUE(validate_rule_patterns(pattern_rule(R"j("path":{"type":"regex","value":"^/held/(\\d+)$"})j", "")));
  const auto refused = validate_rule_patterns(pattern_rule(R"j("path":{"type":"regex","value":"^/held/("})j", ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Invalid configuration: 正则表达式无法编译 (match.path.value): missing ): ^/held/(");
}

// The DNS checks come first, then the patterns.
TEST(ValidateForwardRuleTest, DnsActionsAreCheckedBeforePatterns) {
  const auto rule = pattern_rule(R"j("path":{"type":"regex","value":"("})j",
                              R"j("actions":[{"type":"dns_resolve","mode":"custom"}])j");
  const auto whole = validate_forward_rule(rule);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().to_string(), "Invalid configuration: 自定义 DNS 动作必须填写 IP");
}

}  // namespace
}  // namespace vantrel::rules
