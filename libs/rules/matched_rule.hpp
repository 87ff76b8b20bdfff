// The record of one forward rule that matched a session's request, as the
// session list, the session events and storage carry it. Built by the matcher
// when a rule matches; read back from the stored sessions for the rule views.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace vantrel::rules {

struct MatchedRule {
  std::string rule_id;
  std::optional<std::string> rule_name;
  // One readable text per condition the rule's match settings set ("domain: a.com").
  std::vector<std::string> matched_conditions;
  // The kind of the rule's first action ("forward", "unknown" for none).
  std::string action_type;

  friend bool operator==(const MatchedRule&, const MatchedRule&) = default;
};

// Every key is written; on reading only `rule_name` may be missing or null.
constexpr auto describe(utils::json::Tag<MatchedRule>) {
  namespace json = utils::json;
  return json::record<MatchedRule>("MatchedRule", json::required("rule_id", &MatchedRule::rule_id),
                                   json::optional("rule_name", &MatchedRule::rule_name),
                                   json::required("matched_conditions", &MatchedRule::matched_conditions),
                                   json::required("action_type", &MatchedRule::action_type));
}

}  // namespace vantrel::rules
