// What testing a URL against the forward rules answers.
#pragma once

#include <optional>
#include <string>

#include "api/type_docs.hpp"
#include "utils/json/record.hpp"

namespace vantrel::app::api::forward_rules {

namespace json = utils::json;

struct ForwardRuleTestResult {
  bool matched = false;
  std::optional<std::string> rule_id;  // the first matching rule
  friend bool operator==(const ForwardRuleTestResult&, const ForwardRuleTestResult&) = default;
};
// `ruleId` is camelCase, unlike the other command records.
constexpr auto describe(json::Tag<ForwardRuleTestResult>) {
  using R = ForwardRuleTestResult;
  return json::record<R>("ForwardRuleTestResult", json::required("matched", &R::matched),
                         json::required("ruleId", &R::rule_id));
}

}  // namespace vantrel::app::api::forward_rules

namespace vantrel::app::api {

template <>
struct TypeDocs<forward_rules::ForwardRuleTestResult> {
  static constexpr std::string_view text = "Test result for forward rule matching";
};

}  // namespace vantrel::app::api
