#include "rules/rule_outcome.hpp"

#include <gtest/gtest.h>

#include "utils/json/parse.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;

TEST(TerminalActionTest, KindNames) {
  const ForwardAction reject_response = ForwardAction::Reject{403, "no", RejectModeConfig::Response};
  const ForwardAction reject_drop = ForwardAction::Reject{0, std::nullopt, RejectModeConfig::NetworkError};
  struct Case {
    TerminalAction action;
    std::string_view name;
  };
  const Case cases[] = {
      {TerminalAction::Forward{ForwardAction::ForwardToUrl{"http://a.test/", true, 10000, std::nullopt}},
       "forward_to_url"},
      {TerminalAction::Forward{ForwardAction::MapLocal{"/tmp/a", std::nullopt, 200, 404, std::nullopt, std::nullopt}}, "map_local"},
      {TerminalAction::Forward{ForwardAction::ReturnContent{"hi", "text/plain", 200, utils::HeaderMap{{"X-A", "1"}}}},
       "return_content"},
      {TerminalAction::Forward{reject_response}, "forward_reject"},
      {TerminalAction::Forward{ForwardAction::Throttle{}}, "forward_throttle"},
      {TerminalAction::Forward{ForwardAction::Continue{}}, "forward_continue"},
      {TerminalAction::Reject{reject_response}, "reject_response"},
      {TerminalAction::Reject{reject_drop}, "reject_network_error"},
      {TerminalAction::Reject{ForwardAction::Continue{}}, "reject"},
      {TerminalAction::Reject{ForwardAction::ReturnContent{}}, "reject"},
      {TerminalAction::Offline{}, "offline"},
      {TerminalAction::Breakpoint{}, "breakpoint"},
      {TerminalAction::Continue{}, "continue"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.action.kind_name(), c.name);
}

TEST(RuleApplyOutcomeTest, FreshOutcomeIsEmpty) {
  const RuleApplyOutcome outcome;
  EXPECT_FALSE(outcome.throttle);
  EXPECT_FALSE(outcome.terminal);
  EXPECT_TRUE(outcome.request_modifications.empty());
  EXPECT_TRUE(outcome.response_modifications.empty());
  EXPECT_TRUE(outcome.breakpoints.empty());
  EXPECT_TRUE(outcome.request_actions.empty());
  EXPECT_TRUE(outcome.response_actions.empty());
  EXPECT_TRUE(outcome.deferred_response_rules.empty());
  EXPECT_FALSE(outcome.dns_override);
  EXPECT_FALSE(outcome.map_local);
  EXPECT_FALSE(outcome.forward_to_url);
}

TEST(RuleApplyOutcomeTest, CollectedOperationsAreIndependentCopiesInOrder) {
  EXPECT_TRUE(collect_request_operations({}).empty());
  EXPECT_TRUE(collect_response_operations({}).empty());

  auto parsed = json::from_value<ModifyRequestConfig>(json::parse(R"({"operations":[
      {"type":"set_request_headers","entries":[{"key":"b","value":"2"},{"key":"a","value":"1"}]},
      {"type":"patch_json_request_body","operations":[{"op":"set","path":"$.x","value":{"z":[1.5,null],"a":"é"}}]},
      {"type":"remove_request_headers","keys":["c"]}]})")
                                                     .value());
  ASSERT_TRUE(parsed) << parsed.error();
  auto copy = collect_request_operations(parsed->operations);
  EXPECT_EQ(copy, parsed->operations);
  EXPECT_EQ(json::to_json(copy), json::to_json(parsed->operations));
  EXPECT_EQ(json::to_json(copy[1]),
            R"({"type":"patch_json_request_body","operations":[{"op":"set","path":"$.x","value":{"z":[1.5,null],"a":"é"}}]})");

  // Changing the source leaves the copy alone.
  std::get<ModifyRequestOperationConfig::SetRequestHeaders>(parsed->operations[0]).entries.clear();
  EXPECT_EQ(std::get<ModifyRequestOperationConfig::SetRequestHeaders>(copy[0]).entries.size(), 2u);

  const std::vector<ModifyResponseOperationConfig> response_ops{
      ModifyResponseOperationConfig::RewriteResponseStatus{404, std::nullopt},
      ModifyResponseOperationConfig::TextReplaceResponseBody{"a", "b", std::nullopt, false}};
  EXPECT_EQ(collect_response_operations(response_ops), response_ops);
}

}  // namespace
}  // namespace vantrel::rules
