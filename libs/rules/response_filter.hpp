// The response filter of a forward rule: conditions on a response that decide
// whether the rule's response-stage actions run. Every condition is evaluated
// and explained, so the engines' filter trace shows why a rule did or did not
// apply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/forward_config.hpp"
#include "utils/header_map.hpp"

namespace vantrel::rules {

// What the filter reads of a response; the caller's data, which must outlive it.
struct ResponseView {
  // Names compared ignoring ASCII case; the first matching entry counts.
  const utils::HeaderMap& headers;
  // The body when the caller has it.
  std::optional<std::span<const std::uint8_t>> body;
  std::uint16_t status = 0;
  // Local for an answer the proxy made itself, remote for the destination's.
  ResponseSourceConfig source = ResponseSourceConfig::Remote;
};

struct ResponseFilterEvaluation {
  // One text per condition in order ("status Eq 200 (actual=200)"), or the
  // single text "empty_conditions".
  std::vector<std::string> details;
  bool matched = false;

  friend bool operator==(const ResponseFilterEvaluation&, const ResponseFilterEvaluation&) = default;
};

// An empty condition list matches. Otherwise all conditions are judged; "and"
// needs every one, "or" at least one.
ResponseFilterEvaluation evaluate_response_filter(const ResponseFilterConfig& filter, const ResponseView& response);

// Byte-wise, case-sensitive comparison of a response text (`actual`, absent when
// the response lacks it) with a condition's text (`expected`, absent when the
// condition has none). eq and equals: equal, or both absent; neq: the negation;
// contains: both present and expected occurs in actual; exists: actual present;
// regex: both present and the pattern compiles and is found in actual; the
// ordering operators never hold on texts.
bool compare_filter_text(std::optional<std::string_view> actual, ResponseFilterComparisonConfig op,
                         std::optional<std::string_view> expected);

}  // namespace vantrel::rules
