#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "rules/forward_engine.hpp"
#include "support/json_helpers.hpp"
#include "support/log_capture.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::rules {
namespace {

using testing_support::read;

constexpr std::string_view kTarget = "vantrel_rules::forward_engine";

// A rule for host h.test (or the given match) with the given actions.
ForwardRuleConfig rule(std::string_view id, std::string_view actions, std::string_view extra = "",
                       std::string_view match = R"({"domain":{"type":"exact","value":"h.test"}})") {
  return read<ForwardRuleConfig>(std::string(R"({"id":")") + std::string(id) +
                                 R"(","description":"d","enabled":true,)" + std::string(extra) + R"("match":)" +
                                 std::string(match) + R"(,"actions":[)" + std::string(actions) + "]}");
}

constexpr std::string_view kHeaderChange =
    R"({"type":"modify_request","operations":[{"type":"set_request_headers","entries":[{"key":"X-A","value":"1"}]}]})";
constexpr std::string_view kContent = R"({"type":"forward","subType":"content","content":"hi"})";

RuleRequestContext request_for(std::string_view host = "h.test", std::string_view path = "/p") {
  RuleRequestContext request;
  request.scheme = "https";
  request.host = std::string(host);
  request.path = std::string(path);
  request.port = 443;
  return request;
}

std::optional<RulePassResult> pass_ok(const ForwardEngine& engine, const RuleRequestContext& request = request_for()) {
  auto result = engine.match_and_apply_with_info(request);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
  return result ? std::move(*result) : std::nullopt;
}

std::vector<std::string> rule_ids(const RulePassResult& result) {
  std::vector<std::string> ids;
  for (const auto& m : result.matched_rules) ids.push_back(m.rule_id);
  return ids;
}

TEST(RulePassTest, NoRulesOrNoneMatching) {
  testing_support::LogCapture capture;
  EXPECT_FALSE(pass_ok(ForwardEngine({})).has_value());
  EXPECT_EQ(capture.messages(kTarget),
            (std::vector<std::string>{"[规则引擎] match_and_apply_with_info: https://h.test/p", "[规则引擎] 当前加载规则数: 0",
                                      "[规则引擎] 无匹配规则"}));

  capture.clear();
  auto off = rule("off", kContent);
  off.enabled = false;
  auto other = rule("other", kContent, "", R"({"domain":{"type":"exact","value":"x.test"}})");
  EXPECT_FALSE(pass_ok(ForwardEngine({off, other})).has_value());
  EXPECT_EQ(capture.count_containing("[规则引擎] 尝试匹配第"), 2u);
  EXPECT_TRUE(capture.contains("[规则引擎] 尝试匹配第2条规则: id=other"));
  EXPECT_TRUE(capture.contains("[规则引擎] 无匹配规则"));
}

TEST(RulePassTest, OneHeaderRule) {
  testing_support::LogCapture capture;
  const auto result = pass_ok(ForwardEngine({rule("r1", kHeaderChange)}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome.request_modifications.size(), 1u);
  EXPECT_EQ(result->outcome.terminal, TerminalAction{TerminalAction::Continue{}});
  ASSERT_EQ(result->matched_rules.size(), 1u);
  EXPECT_EQ(result->matched_rules[0].action_type, "modify_request");
  EXPECT_EQ(result->matched_rules[0].matched_conditions, std::vector<std::string>{"domain: h.test"});
  EXPECT_TRUE(capture.contains("INFO vantrel_rules::forward_engine: [规则引擎] ✓ 链式规则已应用，命中1条规则, 断点0个"))
      << capture.joined();
}

TEST(RulePassTest, TheScanStopsAtTheFirstAnswer) {
  utils::ScopedProcessRegistry registry;  // rule logging on
  testing_support::LogCapture capture;
  const ForwardEngine engine({rule("r1", kHeaderChange), rule("r2", kContent), rule("r3", kHeaderChange)});
  const auto result = pass_ok(engine);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(rule_ids(*result), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(result->outcome.terminal->kind_name(), "return_content");
  EXPECT_EQ(result->outcome.request_modifications.size(), 1u);
  EXPECT_FALSE(capture.contains("尝试匹配第3条规则"));
  EXPECT_TRUE(capture.contains("INFO vantrel_rules::forward_engine: [规则引擎] 停止后续匹配: rule_id=r2"));
  EXPECT_TRUE(capture.contains(R"([规则追踪] rule_id=r2 matched=true stop_after_matched=false scan_stopped=true )"
                               R"(terminal_action=Some("return_content") skipped_actions=[])"))
      << capture.joined();
  EXPECT_TRUE(capture.contains("命中2条规则, 断点0个"));
}

TEST(RulePassTest, StopAfterMatchedEndsTheScan) {
  utils::ScopedProcessRegistry registry;
  testing_support::LogCapture capture;
  const ForwardEngine engine(
      {rule("r1", kHeaderChange, R"("stopAfterMatched":true,)"), rule("r2", kHeaderChange)});
  const auto result = pass_ok(engine);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(rule_ids(*result), std::vector<std::string>{"r1"});
  EXPECT_EQ(capture.count_containing("尝试匹配第"), 1u);
  EXPECT_TRUE(capture.contains(R"([规则追踪] rule_id=r1 matched=true stop_after_matched=true scan_stopped=true )"
                               R"(terminal_action=Some("continue") skipped_actions=[])"))
      << capture.joined();
}

TEST(RulePassTest, LaterRulesWinForDnsAndForwardTarget) {
  const auto result = pass_ok(ForwardEngine({
      rule("r1", R"({"type":"dns_resolve","mode":"custom","ip":"10.0.0.1"},)"
                 R"({"type":"forward","subType":"service","target":"http://a.test"})"),
      rule("r2", R"({"type":"dns_resolve","mode":"custom","ip":"10.0.0.2"},)"
                 R"({"type":"forward","subType":"service","target":"http://b.test"})"),
  }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome.dns_override, "10.0.0.2");
  ASSERT_TRUE(result->outcome.forward_to_url.has_value());
  EXPECT_EQ(result->outcome.forward_to_url->url, "http://b.test");
  // Both rules' request work stays, in rule order.
  ASSERT_EQ(result->outcome.request_actions.size(), 4u);
  EXPECT_EQ(std::get<RequestStageAction::Dns>(result->outcome.request_actions[1]).ip, "10.0.0.1");
  EXPECT_EQ(std::get<RequestStageAction::Dns>(result->outcome.request_actions[3]).ip, "10.0.0.2");
}

TEST(RulePassTest, ThrottlesMergeDirectionByDirection) {
  const auto result = pass_ok(ForwardEngine({
      rule("r1", R"({"type":"rate_limit","requestSpeed":{"max":100},"responseSpeed":{"max":50}})"),
      rule("r2", R"({"type":"rate_limit","requestSpeed":{"max":10}})"),
      rule("r3", R"({"type":"delay_response","delayMs":1})"),
  }));
  ASSERT_TRUE(result.has_value());
  ThrottleConfig expected;
  expected.request_kbps = 10;
  expected.response_kbps = 50;
  EXPECT_EQ(result->outcome.throttle, expected);
  EXPECT_EQ(result->outcome.request_actions.size(), 2u);
  EXPECT_EQ(result->outcome.deferred_response_rules.size(), 1u);
  EXPECT_EQ(result->matched_rules.size(), 3u);
}

TEST(RulePassTest, ALocalAnswerEndsTheScan) {
  const auto result = pass_ok(ForwardEngine({
      rule("r1", R"({"type":"forward","subType":"local_file","filePath":"/srv/one"})"),
      rule("r2", R"({"type":"forward","subType":"local_file","filePath":"/srv/two"})"),
  }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(rule_ids(*result), std::vector<std::string>{"r1"});
  ASSERT_TRUE(result->outcome.map_local.has_value());
  EXPECT_EQ(result->outcome.map_local->file_path, "/srv/one");
  EXPECT_EQ(result->outcome.terminal, TerminalAction{TerminalAction::Continue{}});
}

TEST(RulePassTest, AFailingRuleFailsThePass) {
  testing_support::LogCapture capture;
  const ForwardEngine engine({
      rule("r1", kHeaderChange),
      rule("r2", R"({"type":"forward","subType":"local_dir","filePath":"/srv"})"),
  });
  const auto result = engine.match_and_apply_with_info(request_for("h.test", "/a/../../etc/passwd"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), utils::ProxyError::Kind::InvalidHttpRequest);
  EXPECT_EQ(result.error().text(), "非法路径: 包含上级目录");
  EXPECT_FALSE(capture.contains("链式规则已应用"));
}

TEST(RulePassTest, EmptyRuleStillMatches) {
  const auto result = pass_ok(ForwardEngine({rule("r1", "")}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome.terminal, TerminalAction{TerminalAction::Continue{}});
  ASSERT_EQ(result->matched_rules.size(), 1u);
  EXPECT_EQ(result->matched_rules[0].action_type, "unknown");
}

TEST(RulePassTest, RulesInstalledUnsortedApplyInPipelineOrder) {
  // The engine holds every rule in pipeline order, whatever it was given.
  const ForwardEngine engine({rule("r1", std::string(kHeaderChange) +
                                            R"(,{"type":"forward","subType":"service","target":"http://b.test"})")});
  EXPECT_EQ(engine.rules()->rules()[0].config().actions[0].type_name(), "forward");
  const auto result = pass_ok(engine);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->outcome.request_actions.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<RequestStageAction::ForwardToUrl>(result->outcome.request_actions[0]));
  EXPECT_EQ(result->matched_rules[0].action_type, "forward");
}

TEST(RulePassTest, WhatStopsTheScan) {
  struct Case {
    const char* name;
    bool stop_after_matched;
    RuleApplyOutcome outcome;
    bool stops;
  };
  const auto with_terminal = [](TerminalAction t) {
    RuleApplyOutcome o;
    o.terminal = std::move(t);
    return o;
  };
  RuleApplyOutcome local_in_list = with_terminal(TerminalAction::Continue{});
  local_in_list.response_actions.push_back(ResponseStageAction::MapLocal{"/f", {}, {}, {}, 200, {}});
  RuleApplyOutcome local_chosen = with_terminal(TerminalAction::Continue{});
  local_chosen.map_local = response_stage::MapLocal{"/f", {}, {}, {}, 200, {}};
  RuleApplyOutcome forwarded = with_terminal(TerminalAction::Continue{});
  forwarded.forward_to_url = ForwardAction::ForwardToUrl{"http://b.test", true, 1, {}};
  forwarded.breakpoints.push_back(BreakpointSpec{});
  const ForwardAction response_reject = ForwardAction::Reject{403, {}, RejectModeConfig::Response};
  const Case cases[] = {
      {"continue", false, with_terminal(TerminalAction::Continue{}), false},
      {"asked to stop", true, with_terminal(TerminalAction::Continue{}), true},
      {"map local in the list", false, local_in_list, true},
      {"map local chosen", false, local_chosen, true},
      {"reject", false, with_terminal(TerminalAction::Reject{response_reject}), true},
      {"reject of another kind", false, with_terminal(TerminalAction::Reject{ForwardAction::Continue{}}), true},
      {"offline", false, with_terminal(TerminalAction::Offline{}), true},
      {"content", false, with_terminal(TerminalAction::Forward{ForwardAction::ReturnContent{}}), true},
      {"forward of a reject", false, with_terminal(TerminalAction::Forward{response_reject}), false},
      {"breakpoint", false, with_terminal(TerminalAction::Breakpoint{}), false},
      {"forward target and breakpoints", false, forwarded, false},
  };
  for (const auto& c : cases) {
    ForwardRuleConfig r;
    r.stop_after_matched = c.stop_after_matched;
    EXPECT_EQ(stops_rule_scan(r, c.outcome), c.stops) << c.name;
  }
  EXPECT_TRUE(local_in_list.has_map_local());
  EXPECT_TRUE(local_chosen.has_map_local());
  EXPECT_FALSE(forwarded.has_map_local());
}

}  // namespace
}  // namespace vantrel::rules
