// The rule engine's state: the forward rules every request is matched against,
// in matching order, and the rule trace that the rule-logging switch governs.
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
#include "rules/rule_matcher.hpp"

namespace vantrel::rules {

// One rule list as the engine holds it: actions normalised and in pipeline
// order, every rule's matchers compiled once when the list is installed.
class ForwardRuleSet {
 public:
  explicit ForwardRuleSet(std::vector<ForwardRuleConfig> rules);

  std::span<const CompiledForwardRule> rules() const noexcept { return rules_; }

  // Set once an update has put another list in this one's place.
  bool replaced() const noexcept { return replaced_.load(std::memory_order_acquire); }
  void mark_replaced() const noexcept { replaced_.store(true, std::memory_order_release); }

 private:
  std::vector<CompiledForwardRule> rules_;
  mutable std::atomic<bool> replaced_{false};
};

class ForwardEngine {
 public:
  // Takes the list as it is (callers pass it through collect_forward_rules).
  explicit ForwardEngine(std::vector<ForwardRuleConfig> rules);

  // The current list; hold it for the whole of one pass.
  std::shared_ptr<const ForwardRuleSet> rules() const noexcept;

  // Replaces the whole list. "Forward rules updated successfully" is logged once
  // no pass works on the old list any more (at once when none does).
  void update_forward_rules(std::vector<ForwardRuleConfig> rules);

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

}  // namespace vantrel::rules
