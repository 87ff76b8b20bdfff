#include "rules/matched_rule.hpp"

#include <gtest/gtest.h>

#include "rules/forward_config.hpp"
#include "rules/request_context.hpp"
#include "support/json_helpers.hpp"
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

RuleRequestContext request_of(std::string scheme, std::string host, std::string path) {
  RuleRequestContext request;
  request.scheme = std::move(scheme);
  request.host = std::move(host);
  request.path = std::move(path);
  return request;
}

ForwardRuleConfig rule_with_match(std::string_view match_json) {
  return testing_support::read<ForwardRuleConfig>(
      R"({"id":"r","description":"d","enabled":true,"match":)" + std::string(match_json) + "}");
}

TEST(BuildMatchedRuleTest, ConditionTextsListWhatTheRuleRequires) {
  struct Case {
    const char* match;
    std::vector<std::string> conditions;
  };
  const Case cases[] = {
      {R"({"domains":[{"type":"wildcard","value":"*.a.test"},{"type":"exact","value":"b.test"}],
           "method":{"type":"list","value":["GET","POST"]}})",
       {"domain: *.a.test, b.test", "method: GET, POST"}},
      // The list wins over the single host matcher, even empty.
      {R"({"domain":{"type":"exact","value":"x.test"},"domains":[]})", {"domain: "}},
      {R"({"domain":{"type":"exists","value":"ignored"}})", {"domain: ignored"}},
      {R"({"domain":{"type":"regex","value":"^a"},"originProtocol":"https",
           "port":{"type":"single","value":443},"path":{"type":"template","value":"/{id}"},
           "method":{"type":"single","value":"get"},"query":{"q":{"type":"exists","value":""}},
           "headers":{"x":{"type":"exists","value":""}}})",
       {"domain: ^a", "protocol: https", "port: PortMatcherConfig { matcher_type: Single, value: Single(443) }",
        "path: /{id}", "method: get"}},
      {R"({"originProtocol":"all","port":{"type":"list","value":[8000,9000]}})",
       {"protocol: all", "port: PortMatcherConfig { matcher_type: List, value: Range([8000, 9000]) }"}},
      {R"({"originProtocol":"http","port":{"type":"list","value":[80,443,8080]}})",
       {"protocol: http", "port: PortMatcherConfig { matcher_type: List, value: List([80, 443, 8080]) }"}},
      {R"({"method":{"type":"list","value":[]}})", {"method: "}},
      // Query and header conditions are never listed: the request's URL stands in.
      {R"({"query":{"q":{"type":"exact","value":"1"}}})", {"url: https://h/search"}},
      {R"({"headers":{"x":{"type":"exists","value":""}}})", {"url: https://h/search"}},
      {R"({})", {"url: https://h/search"}},
  };
  const RuleRequestContext request = request_of("https", "h", "/search");
  for (const auto& c : cases) {
    const MatchedRule built = build_matched_rule(rule_with_match(c.match), request);
    EXPECT_EQ(built.matched_conditions, c.conditions) << c.match;
    EXPECT_EQ(built.rule_id, "r");
    EXPECT_EQ(built.rule_name, "d");
  }
}

TEST(BuildMatchedRuleTest, ActionTypeIsTheFirstHeldAction) {
  struct Case {
    const char* id;
    const char* actions;
    const char* action_type;
  };
  const Case cases[] = {
      {"r", R"([])", "unknown"},
      {"r", R"([{"type":"forward","subType":"content"}])", "forward"},
      {"r", R"([{"type":"modify_request","operations":[]}])", "modify_request"},
      {"r", R"([{"type":"modify_response","operations":[]}])", "modify_response"},
      {"r", R"([{"type":"reject","status":403}])", "reject"},
      {"r", R"([{"type":"rate_limit"}])", "rate_limit"},
      {"r", R"([{"type":"delay_request","delayMs":5}])", "delay_request"},
      {"r", R"([{"type":"delay_response","delayMs":5}])", "delay"},
      {"r", R"([{"type":"select_upstream_proxy","proxyType":"Http","host":"p","port":8080}])",
       "select_upstream_proxy"},
      {"r", R"([{"type":"dns_resolve"}])", "dns_resolve"},
      {"r", R"([{"type":"breakpoint","mode":"request"}])", "breakpoint"},
      // As held: the first entry counts, enabled or not, and nothing is re-sorted here.
      {"r", R"([{"type":"reject","enabled":false,"status":403},{"type":"forward","subType":"content"}])", "reject"},
      {"tmp_retry_bp_42", R"([{"type":"forward","subType":"content"}])", "quick_retry_breakpoint"},
      {"tmp_retry_bp_", R"([])", "quick_retry_breakpoint"},
      {"TMP_RETRY_BP_1", R"([])", "unknown"},
      {"x_tmp_retry_bp_1", R"([{"type":"dns_resolve"}])", "dns_resolve"},
  };
  const RuleRequestContext request = request_of("http", "h", "/");
  for (const auto& c : cases) {
    const auto rule = testing_support::read<ForwardRuleConfig>(std::string(R"({"id":")") + c.id +
                                                               R"(","description":"","enabled":true,"actions":)" +
                                                               c.actions + "}");
    EXPECT_EQ(build_matched_rule(rule, request).action_type, c.action_type) << c.id << " " << c.actions;
  }
}

}  // namespace
}  // namespace vantrel::rules
