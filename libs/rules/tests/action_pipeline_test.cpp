// Pipeline order and normalisation of a rule's actions.
#include <gtest/gtest.h>

#include "rules/forward_config.hpp"
#include "support/json_helpers.hpp"
#include "utils/json/record.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;
using testing_support::read;

std::string actions_json(const ForwardRuleConfig& rule) { return json::to_json(rule.actions); }

ForwardRuleConfig rule_with(std::string_view actions) {
  return read<ForwardRuleConfig>(std::string(R"({"id":"r","description":"d","enabled":true,"actions":)") +
                                 std::string(actions) + "}");
}

TEST(ActionPipelineTest, PipelineKeys) {
  struct Case {
    const char* action;
    std::uint16_t key;
  };
  const Case cases[] = {
      {R"({"type":"forward","subType":"service"})", 10},
      {R"({"type":"forward","subType":"content"})", 20},
      {R"({"type":"forward","subType":"local_file"})", 20},
      {R"({"type":"forward","subType":"local_dir"})", 20},
      {R"({"type":"reject","status":403})", 30},
      {R"({"type":"forward","subType":"Content"})", 39},
      {R"({"type":"forward","subType":"map_local"})", 39},
      {R"({"type":"dns_resolve"})", 40},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"p","port":1})", 45},
      {R"({"type":"modify_request"})", 50},
      {R"({"type":"delay_request","delayMs":5})", 55},
      {R"({"type":"rate_limit"})", 60},
      {R"({"type":"rate_limit","requestSpeed":{"max":1},"responseSpeed":{"max":1}})", 60},
      {R"({"type":"rate_limit","responseSpeed":{"max":1}})", 88},
      {R"({"type":"breakpoint","mode":"request"})", 70},
      {R"({"type":"breakpoint","mode":"both"})", 70},
      {R"({"type":"breakpoint","mode":"response"})", 90},
      {R"({"type":"modify_response"})", 80},
      {R"({"type":"delay_response","delayMs":5})", 84},
  };
  for (const auto& c : cases) EXPECT_EQ(read<RuleActionConfig>(c.action).pipeline_order(), c.key) << c.action;
}

TEST(ActionPipelineTest, SortIsStableAndKeepsEverythingElse) {
  auto rule = rule_with(
      R"([{"type":"delay_response","id":"d","delayMs":1},{"type":"modify_request","id":"m1","enabled":false},)"
      R"({"type":"forward","id":"f","subType":"service"},{"type":"modify_request","id":"m2"},)"
      R"({"type":"breakpoint","id":"b","mode":"response"},{"type":"rate_limit","id":"r","responseSpeed":{"max":8}},)"
      R"({"type":"modify_response","id":"mr"}])");
  rule.stop_after_matched = true;
  const auto sorted = sort_rule_actions(rule);
  std::vector<std::string> ids;
  for (const auto& a : sorted.actions) ids.push_back(a.id().value_or("?"));
  EXPECT_EQ(ids, (std::vector<std::string>{"f", "m1", "m2", "mr", "d", "r", "b"}));
  EXPECT_EQ(sorted.actions[1].enabled(), std::optional<bool>(false));
  EXPECT_TRUE(sorted.stop_after_matched);
  EXPECT_EQ(sorted.id, rule.id);
  // Sorting a sorted rule changes nothing.
  EXPECT_EQ(sort_rule_actions(sorted), sorted);
}

TEST(ActionPipelineTest, Normalisation) {
  struct Case {
    const char* action;
    const char* normalized;
  };
  const Case cases[] = {
      // Speeds: 0 drops the direction, a missing or zero burst is absent, a low burst rises to the rate.
      {R"({"type":"rate_limit","requestSpeed":{"max":0,"burst":5},"responseSpeed":{"max":100,"burst":10}})",
       R"({"type":"rate_limit","id":null,"enabled":null,"mode":"throttle","requestSpeed":null,)"
       R"("responseSpeed":{"max":100,"burst":100}})"},
      {R"({"type":"rate_limit","requestSpeed":{"max":100,"burst":0},"responseSpeed":{"max":100,"burst":500}})",
       R"({"type":"rate_limit","id":null,"enabled":null,"mode":"throttle","requestSpeed":{"max":100,"burst":null},)"
       R"("responseSpeed":{"max":100,"burst":500}})"},
      {R"({"type":"rate_limit","mode":"offline","requestSpeed":{"max":100},"responseSpeed":{"max":5}})",
       R"({"type":"rate_limit","id":null,"enabled":null,"mode":"offline","requestSpeed":null,"responseSpeed":null})"},
      {R"({"type":"rate_limit","mode":"offline","requestSpeed":{"max":100,"burst":2}})",
       R"({"type":"rate_limit","id":null,"enabled":null,"mode":"offline","requestSpeed":null,"responseSpeed":null})"},
      // Offline at the response stage: the response speed alone says so, and stays as it was.
      {R"({"type":"rate_limit","mode":"offline","responseSpeed":{"max":1000,"burst":2}})",
       R"({"type":"rate_limit","id":null,"enabled":null,"mode":"offline","requestSpeed":null,)"
       R"("responseSpeed":{"max":1000,"burst":2}})"},
      {R"({"type":"rate_limit","mode":"offline","responseSpeed":{"max":0}})",
       R"({"type":"rate_limit","id":null,"enabled":null,"mode":"offline","requestSpeed":null,)"
       R"("responseSpeed":{"max":0,"burst":null}})"},
      // Upstream proxy: host and user name trimmed, the password left alone.
      {R"({"type":"select_upstream_proxy","proxyType":"Socks5","host":" \u3000p.test\t","port":1080,)"
       R"("auth":{"username":" u ","password":" p "}})",
       R"({"type":"select_upstream_proxy","id":null,"enabled":null,"proxyType":"Socks5","host":"p.test",)"
       R"("port":1080,"auth":{"username":"u","password":" p "},"tlsInsecure":false})"},
      // DNS: a trimmed address switches to custom mode; a blank one is dropped and the mode stays.
      {R"({"type":"dns_resolve","mode":"default","ip":"  10.0.0.1 "})",
       R"({"type":"dns_resolve","id":null,"enabled":null,"mode":"custom","ip":"10.0.0.1"})"},
      {R"({"type":"dns_resolve","mode":"default","ip":"   "})",
       R"({"type":"dns_resolve","id":null,"enabled":null,"mode":"default","ip":null})"},
      {R"({"type":"dns_resolve","mode":"custom"})",
       R"({"type":"dns_resolve","id":null,"enabled":null,"mode":"custom","ip":null})"},
      // Everything else stays as it is.
      {R"({"type":"reject","status":403,"reason":" x "})",
       R"({"type":"reject","id":null,"enabled":null,"mode":"response","status":403,"reason":" x "})"},
  };
  for (const auto& c : cases) {
    const auto action = read<RuleActionConfig>(c.action);
    EXPECT_EQ(json::to_json(action.normalized()), c.normalized) << c.action;
    EXPECT_EQ(action.normalized().normalized(), action.normalized()) << c.action;
  }
}

TEST(ActionPipelineTest, SortNormalisesBeforeOrdering) {
  // With its request speed of 0 dropped, this rate limit only limits the response: it sorts as 88.
  const auto rule = rule_with(
      R"([{"type":"rate_limit","id":"r","requestSpeed":{"max":0},"responseSpeed":{"max":1}},)"
      R"({"type":"modify_response","id":"m"},{"type":"breakpoint","id":"b","mode":"response"}])");
  const auto sorted = sort_rule_actions(rule);
  ASSERT_EQ(sorted.actions.size(), 3u);
  EXPECT_EQ(sorted.actions[0].id(), std::optional<std::string>("m"));
  EXPECT_EQ(sorted.actions[1].id(), std::optional<std::string>("r"));
  EXPECT_EQ(sorted.actions[2].id(), std::optional<std::string>("b"));
  EXPECT_EQ(actions_json(sort_rule_actions(rule_with("[]"))), "[]");
}

// The editor's response-stage offline keeps its place there through sorting
// and storing; the request-stage one sorts with the request work.
TEST(ActionPipelineTest, AnOfflineLimitSortsAtTheStageItWasMadeFor) {
  const auto rule = rule_with(
      R"([{"type":"rate_limit","id":"off-resp","mode":"offline","responseSpeed":{"max":1000,"burst":2000}},)"
      R"({"type":"breakpoint","id":"b","mode":"response"},{"type":"modify_response","id":"m"},)"
      R"({"type":"rate_limit","id":"off-req","mode":"offline","requestSpeed":{"max":1000,"burst":2000}},)"
      R"({"type":"modify_request","id":"q"}])");
  const auto sorted = sort_rule_actions(rule);
  std::vector<std::string> ids;
  for (const auto& a : sorted.actions) ids.push_back(a.id().value_or(""));
  EXPECT_EQ(ids, (std::vector<std::string>{"q", "off-req", "m", "off-resp", "b"}));
  EXPECT_EQ(sort_rule_actions(sorted), sorted);
}

}  // namespace
}  // namespace vantrel::rules
