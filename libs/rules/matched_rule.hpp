// The record of one forward rule that matched a session's request, as the
// session list, the session events and storage carry it. Built by the rule pass
// for each matched rule; read back from the stored sessions for the rule views.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace vantrel::rules {

struct ForwardRuleConfig;
struct RuleRequestContext;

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

// The record of `rule` matching `request`. The conditions list what the rule
// requires (host, protocol, port, path, method; query and header conditions are
// not shown), or the request's URL when it requires none of those. The action
// type is the kind of the first of `rule.actions`, which the engine holds in
// pipeline order already; rules made for a quick breakpoint retry (id prefix
// "tmp_retry_bp_") read "quick_retry_breakpoint".
MatchedRule build_matched_rule(const ForwardRuleConfig& rule, const RuleRequestContext& request);

}  // namespace vantrel::rules
