#include "protocols/exchange/filters.hpp"

#include <algorithm>
#include <variant>

#include "protocols/engines/http1/rule_modify.hpp"

namespace vantrel::protocols::exchange {
namespace {

LocalAnswer local_answer_of(const rules::RuleApplyOutcome& match) {
  if (match.terminal) {
    const auto& terminal = *match.terminal;
    if (std::holds_alternative<rules::TerminalAction::Reject>(terminal) ||
        std::holds_alternative<rules::TerminalAction::Offline>(terminal)) {
      return LocalAnswer::Terminal;
    }
    if (const auto* forward = std::get_if<rules::TerminalAction::Forward>(&terminal);
        forward != nullptr && std::holds_alternative<rules::ForwardAction::ReturnContent>(forward->action)) {
      return LocalAnswer::Terminal;
    }
  }
  const bool local_action =
      std::any_of(match.response_actions.begin(), match.response_actions.end(), [](const rules::ResponseStageAction& a) {
        return std::holds_alternative<rules::ResponseStageAction::MapLocal>(a);
      });
  return match.map_local || local_action ? LocalAnswer::MapLocal : LocalAnswer::None;
}

}  // namespace

FilterDecision decide_filters(const rules::RuleApplyOutcome* match, const http1::ExchangeRuleState& rules,
                              bool follow_redirects) {
  if (match != nullptr) {
    const LocalAnswer local = local_answer_of(*match);
    if (local != LocalAnswer::None) return FilterDecision{FilterAnswer::AnswerLocally, local};
  }
  const auto& outcome = rules.outcome;
  // A rule that only changes the head (or waits) lets the body stream, of any size.
  const bool whole = follow_redirects || outcome.map_local || http1::response_rules_need_body(outcome);
  return FilterDecision{whole ? FilterAnswer::Buffer : FilterAnswer::Continue, LocalAnswer::None};
}

}  // namespace vantrel::protocols::exchange
