#include "rules/forward_engine.hpp"

#include <gtest/gtest.h>

#include "rules/runtime.hpp"
#include "support/json_helpers.hpp"
#include "support/log_capture.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::rules {
namespace {

using testing_support::read;

ForwardRuleConfig rule(std::string_view id) {
  return read<ForwardRuleConfig>(std::string(R"({"id":")") + std::string(id) +
                                 R"(","description":"","enabled":true,"actions":[)"
                                 R"({"type":"delay_response","delayMs":1},{"type":"forward","subType":"service"}]})");
}

TEST(ForwardEngineTest, CollectSortsActionsAndKeepsEveryRule) {
  auto disabled = rule("b");
  disabled.enabled = false;
  const auto list = collect_forward_rules({rule("a"), disabled});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "b");
  EXPECT_FALSE(list[1].enabled);
  EXPECT_EQ(list[0].actions[0].type_name(), "forward");
  EXPECT_EQ(list[0].actions[1].type_name(), "delay_response");
}

TEST(ForwardEngineTest, APassKeepsItsListWhileTheRulesAreReplaced) {
  testing_support::LogCapture capture;
  ForwardEngine engine({rule("old")});
  const ForwardEngine copy = engine;  // copies share one list

  auto running_pass = engine.rules();
  engine.update_forward_rules({rule("new1"), rule("new2")});
  EXPECT_EQ(running_pass->rules()[0].config().id, "old");
  EXPECT_EQ(copy.rules()->rules().size(), 2u);
  EXPECT_EQ(engine.rules()->rules()[0].config().id, "new1");
  // The update is done once the running pass lets go of the old list.
  EXPECT_FALSE(capture.contains("Forward rules updated successfully"));
  running_pass.reset();
  EXPECT_EQ(capture.count_containing("Forward rules updated successfully"), 1u);

  // With no pass running, the update completes at once.
  engine.update_forward_rules({});
  EXPECT_EQ(capture.count_containing("Forward rules updated successfully"), 2u);
  EXPECT_TRUE(engine.rules()->rules().empty());
}

TEST(ForwardEngineTest, HeldRulesMatchAsTheirConfigsDo) {
  const auto wildcard = read<ForwardRuleConfig>(
      R"({"id":"w","description":"","enabled":true,"match":{"domain":{"type":"wildcard","value":"*.a.test"},)"
      R"("path":{"type":"template","value":"/{id}"}}})");
  ForwardEngine engine(collect_forward_rules({wildcard}));
  RuleRequestContext request;
  request.scheme = "https";
  request.host = "x.a.test";
  request.path = "/7";
  request.port = 443;
  const auto rules = engine.rules();
  const auto captures = rules->rules()[0].match(request);
  ASSERT_TRUE(captures.has_value());
  EXPECT_EQ(captures, match_forward_rule(wildcard, request));
  EXPECT_EQ(captures->ordered, (std::vector<std::string>{"x", "7"}));
  request.host = "a.test";
  EXPECT_FALSE(rules->rules()[0].match(request).has_value());
}

TEST(ForwardEngineTest, RuleTraceFollowsTheSwitchAndTheLevel) {
  utils::ScopedProcessRegistry registry;
  EXPECT_TRUE(rule_logging_enabled());  // on before any settings are applied
  const RuleTraceRecord record{"r1", true, false, true, "continue", {"delay_request: disabled", "x\"y"}};
  {
    testing_support::LogCapture capture;
    rule_trace(record);
    EXPECT_EQ(capture.messages("vantrel_rules::forward_engine"),
              std::vector<std::string>{
                  R"([规则追踪] rule_id=r1 matched=true stop_after_matched=false scan_stopped=true )"
                  R"(terminal_action=Some("continue") skipped_actions=["delay_request: disabled", "x\"y"])"});
  }
  {
    testing_support::LogCapture capture;
    RuleTraceRecord bare;
    bare.rule_id = "r2";
    rule_trace(bare);
    EXPECT_TRUE(capture.contains("terminal_action=None skipped_actions=[]")) << capture.joined();
  }
  {
    testing_support::LogCapture capture("warn");
    rule_trace(record);
    EXPECT_TRUE(capture.lines().empty());
  }
  set_rule_logging_enabled(false);
  {
    testing_support::LogCapture capture;
    rule_trace(record);
    EXPECT_TRUE(capture.lines().empty());
  }
}

}  // namespace
}  // namespace vantrel::rules
