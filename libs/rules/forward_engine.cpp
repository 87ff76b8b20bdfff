#include "rules/forward_engine.hpp"

#include "rules/runtime.hpp"
#include "utils/debug_format.hpp"
#include "utils/log.hpp"

namespace vantrel::rules {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_rules::forward_engine");
  return logger;
}

// A list replaced by an update reports the update done when its last pass lets go.
std::shared_ptr<const ForwardRuleSet> make_rule_set(std::vector<ForwardRuleConfig> rules) {
  return std::shared_ptr<const ForwardRuleSet>(new ForwardRuleSet(std::move(rules)), [](const ForwardRuleSet* set) {
    const bool replaced = set->replaced();
    delete set;
    if (replaced) VANTREL_LOG_INFO(log(), "Forward rules updated successfully");
  });
}

}  // namespace

ForwardRuleSet::ForwardRuleSet(std::vector<ForwardRuleConfig> rules) {
  rules_.reserve(rules.size());
  for (auto& rule : rules) rules_.emplace_back(std::move(rule));
}

struct ForwardEngine::Shared {
  std::atomic<std::shared_ptr<const ForwardRuleSet>> current;
};

ForwardEngine::ForwardEngine(std::vector<ForwardRuleConfig> rules) : shared_(std::make_shared<Shared>()) {
  shared_->current.store(make_rule_set(std::move(rules)));
}

std::shared_ptr<const ForwardRuleSet> ForwardEngine::rules() const noexcept {
  return shared_->current.load(std::memory_order_acquire);
}

void ForwardEngine::update_forward_rules(std::vector<ForwardRuleConfig> rules) {
  auto old = shared_->current.exchange(make_rule_set(std::move(rules)), std::memory_order_acq_rel);
  old->mark_replaced();
}

std::vector<ForwardRuleConfig> collect_forward_rules(std::vector<ForwardRuleConfig> rules) {
  for (auto& rule : rules) rule = sort_rule_actions(std::move(rule));
  return rules;
}

void rule_trace(const RuleTraceRecord& record) {
  if (!rule_logging_enabled()) return;
  VANTREL_LOG_INFO(log(),
                   "[规则追踪] rule_id={} matched={} stop_after_matched={} scan_stopped={} terminal_action={} "
                   "skipped_actions={}",
                   record.rule_id, record.matched, record.stop_after_matched, record.scan_stopped,
                   utils::debug::to_string(record.terminal_action), utils::debug::to_string(record.skipped_actions));
}

}  // namespace vantrel::rules
