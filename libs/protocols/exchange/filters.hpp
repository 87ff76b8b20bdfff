#pragma once
// The rule stages of one exchange as filters. Each stage answers one of three
// things: the exchange goes on as it is (the response streams through), it
// must hold the response whole (redirects followed, response rules that see
// or replace the whole response), or the proxy answers the request itself
// (a terminal action, a local file). The answer is asked once, after the
// request steps ran, and every later phase acts on it.
#include <cstdint>

#include "protocols/engines/http1/exchange_rule_state.hpp"
#include "rules/rule_outcome.hpp"

namespace vantrel::protocols::exchange {

enum class FilterAnswer : std::uint8_t { Continue, Buffer, AnswerLocally };

// Which local answer gives the response.
enum class LocalAnswer : std::uint8_t {
  None,
  Terminal,  // a terminal action: returned content, reject, simulated offline
  MapLocal,  // a placeholder that the response stage fills (a local file)
};

struct FilterDecision {
  FilterAnswer answer = FilterAnswer::Continue;
  LocalAnswer local = LocalAnswer::None;

  friend bool operator==(const FilterDecision&, const FilterDecision&) = default;
};

// `match` is the rule pass result (null: no rule matched), `rules` what the
// response stage will read, `follow_redirects` what a forward step asked.
FilterDecision decide_filters(const rules::RuleApplyOutcome* match, const http1::ExchangeRuleState& rules,
                              bool follow_redirects);

}  // namespace vantrel::protocols::exchange
