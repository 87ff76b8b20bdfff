// The rule engine's state: the forward rules every request is matched against,
// in matching order, and the rule trace that the rule-logging switch governs;
// and the rule pass that engines run once per request (and HTTP/2 stream).
//
// The list is an immutable snapshot swapped atomically: a rule pass takes the
// current snapshot once and works on it to its end, so a pass that is running
// when the rules are replaced finishes with the old list and every pass that
// starts afterwards sees the new one. Readers never wait for a writer, nor a
// writer for readers.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rules/forward_config.hpp"
#include "rules/matched_rule.hpp"
#include "rules/rule_matcher.hpp"
#include "rules/rule_outcome.hpp"
#include "utils/error.hpp"

namespace vantrel::rules {

// One rule list as the engine holds it: actions normalised and in pipeline
// order, every rule's matchers compiled once when the list is installed.
class ForwardRuleSet {
 public:
  // Puts each rule's actions in pipeline order (a list that went through
  // collect_forward_rules comes out unchanged), so a pass applies them as held.
  explicit ForwardRuleSet(std::vector<ForwardRuleConfig> rules);

  std::span<const CompiledForwardRule> rules() const noexcept { return rules_; }

  // Set once an update has put another list in this one's place.
  bool replaced() const noexcept { return replaced_.load(std::memory_order_acquire); }
  void mark_replaced() const noexcept { replaced_.store(true, std::memory_order_release); }

 private:
  std::vector<CompiledForwardRule> rules_;
  mutable std::atomic<bool> replaced_{false};
};

// What one rule pass asks the engine to do, with the record of each rule that
// matched, in rule order.
struct RulePassResult {
  RuleApplyOutcome outcome;
  std::vector<MatchedRule> matched_rules;
};

// The rule a request selects on its own: a copy of the first rule of the list
// whose request conditions match, with what its matchers captured.
struct ForwardRuleMatch {
  ForwardRuleConfig rule;
  MatchCaptures captures;
};

class ForwardEngine {
 public:
  // Takes the list in its order (callers pass it through collect_forward_rules).
  explicit ForwardEngine(std::vector<ForwardRuleConfig> rules);

  // The current list; hold it for the whole of one pass.
  std::shared_ptr<const ForwardRuleSet> rules() const noexcept;

  // Replaces the whole list. "Forward rules updated successfully" is logged once
  // no pass works on the old list any more (at once when none does).
  void update_forward_rules(std::vector<ForwardRuleConfig> rules);

  // The rule pass: every rule of the current list in order, each match applied
  // and folded into one outcome, until a rule that answers the request itself
  // or asks to stop (stops_rule_scan). Nothing matched: nullopt. The only error
  // is apply_rule's, which ends the pass with nothing else returned.
  //
  // Not a coroutine: the pass holds the list snapshot it took at the start,
  // and nothing in it ever waits (no lock, no I/O), so it completes on the
  // caller's task in one step.
  utils::Result<std::optional<RulePassResult>> match_and_apply_with_info(const RuleRequestContext& request) const;

  // The first rule of the current list (disabled ones skipped) whose request
  // conditions match; actions, response filters and stop flags play no part.
  // Nothing matched: nullopt.
  std::optional<ForwardRuleMatch> first_match(const RuleRequestContext& request) const;

 private:
  struct Shared;
  // Copies of the engine share one list.
  std::shared_ptr<Shared> shared_;
};

// The stored list in the engine's form: each rule through sort_rule_actions, the
// order kept, disabled rules included.
std::vector<ForwardRuleConfig> collect_forward_rules(std::vector<ForwardRuleConfig> rules);

struct RuleTraceRecord {
  std::string rule_id;
  bool matched = false;
  bool stop_after_matched = false;
  bool scan_stopped = false;
  // The terminal action's trace name.
  std::optional<std::string> terminal_action;
  // One text per action that was not applied.
  std::vector<std::string> skipped_actions;
};

// One "[规则追踪]" line at info level, when the rule-logging switch is on.
void rule_trace(const RuleTraceRecord& record);
// Whether rule_trace writes anything now, so callers build records only then.
bool rule_trace_enabled() noexcept;

// Whether the pass looks at no rule after `rule`, given that rule's own
// outcome: the rule asks to stop, or its outcome answers the request (a local
// file or directory, a rejection, simulated offline, fixed content).
bool stops_rule_scan(const ForwardRuleConfig& rule, const RuleApplyOutcome& outcome) noexcept;

}  // namespace vantrel::rules
