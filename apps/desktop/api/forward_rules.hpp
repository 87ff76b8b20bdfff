// The answer of the forward-rule tester: whether a rule of the live list
// matched the URL, and which.
#pragma once

#include <optional>
#include <string>

#include "utils/json/record.hpp"

namespace vantrel::app::api::forward_rules {

// Test result for forward rule matching.
struct ForwardRuleTestResult {
  bool matched = false;
  // The matched rule's id; none when nothing matched.
  std::optional<std::string> rule_id;
  friend bool operator==(const ForwardRuleTestResult&, const ForwardRuleTestResult&) = default;
};
constexpr auto describe(utils::json::Tag<ForwardRuleTestResult>) {
  namespace json = utils::json;
  using R = ForwardRuleTestResult;
  return json::record<R>("ForwardRuleTestResult", json::required("matched", &R::matched),
                         json::optional("ruleId", &R::rule_id));
}

}  // namespace vantrel::app::api::forward_rules
