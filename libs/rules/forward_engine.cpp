#include "rules/forward_engine.hpp"

#include <iterator>
#include <utility>

#include "rules/rule_apply.hpp"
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

// Appends by moving; an empty list takes the other's storage whole.
template <class T>
void append(std::vector<T>& into, std::vector<T>& from) {
  if (into.empty()) {
    into.swap(from);
  } else {
    into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
}

// Folds one rule's outcome into the request's: the later rule decides the
// terminal action, DNS address and forward target; the first local answer
// stays; the speed limits merge direction by direction; lists append.
void merge_outcome(RuleApplyOutcome& into, RuleApplyOutcome&& from) {
  if (from.throttle) into.throttle = merge_optional_throttle_config(std::move(into.throttle), *from.throttle);
  if (from.terminal) into.terminal = std::move(from.terminal);
  append(into.request_modifications, from.request_modifications);
  append(into.response_modifications, from.response_modifications);
  append(into.breakpoints, from.breakpoints);
  append(into.request_actions, from.request_actions);
  append(into.response_actions, from.response_actions);
  append(into.deferred_response_rules, from.deferred_response_rules);
  if (from.dns_override) into.dns_override = std::move(from.dns_override);
  if (!into.map_local && from.map_local) into.map_local = std::move(from.map_local);
  if (from.forward_to_url) into.forward_to_url = std::move(from.forward_to_url);
}

}  // namespace

ForwardRuleSet::ForwardRuleSet(std::vector<ForwardRuleConfig> rules) {
  rules_.reserve(rules.size());
  for (auto& rule : rules) rules_.emplace_back(sort_rule_actions(std::move(rule)));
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

std::optional<ForwardRuleMatch> ForwardEngine::first_match(const RuleRequestContext& request) const {
  VANTREL_LOG_DEBUG(log(), "[规则引擎] 开始匹配请求: scheme={}, host={}, port={}, path={}, method={}", request.scheme,
                    request.host, utils::debug::to_string(request.port), request.path, request.method);
  const auto set = rules();
  const auto list = set->rules();
  VANTREL_LOG_DEBUG(log(), "[规则引擎] 当前加载规则数: {}", list.size());
  // Asked once: the walk is the tester's whole cost.
  const bool trace = log()->should_log(spdlog::level::debug);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const CompiledForwardRule& compiled = list[i];
    if (trace) VANTREL_LOG_DEBUG(log(), "[规则引擎] 尝试匹配第{}条规则: id={}", i + 1, compiled.config().id);
    auto captures = compiled.match(request);
    if (!captures) continue;
    VANTREL_LOG_INFO(log(), "[规则引擎] ✓ 找到匹配规则: id={}, description={}", compiled.config().id,
                     compiled.config().description);
    return ForwardRuleMatch{compiled.config(), std::move(*captures)};
  }
  VANTREL_LOG_DEBUG(log(), "[规则引擎] ✗ 没有找到匹配的规则");
  return std::nullopt;
}

utils::Result<std::optional<RulePassResult>> ForwardEngine::match_and_apply_with_info(
    const RuleRequestContext& request) const {
  VANTREL_LOG_DEBUG(log(), "[规则引擎] match_and_apply_with_info: {}://{}{}", request.scheme, request.host,
                    request.path);
  // Held to the end: an update meanwhile leaves this pass on the list it began with.
  const auto set = rules();
  const auto list = set->rules();
  VANTREL_LOG_DEBUG(log(), "[规则引擎] 当前加载规则数: {}", list.size());

  RuleApplyOutcome combined;
  std::vector<MatchedRule> matched;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const CompiledForwardRule& compiled = list[i];
    const ForwardRuleConfig& rule = compiled.config();
    VANTREL_LOG_DEBUG(log(), "[规则引擎] 尝试匹配第{}条规则: id={}", i + 1, rule.id);
    const auto captures = compiled.match(request);
    if (!captures) continue;
    matched.push_back(build_matched_rule(rule, request));

    auto outcome = apply_sorted_rule(rule, request, *captures);
    if (!outcome) return utils::fail(std::move(outcome.error()));
    const bool stop = stops_rule_scan(rule, *outcome);
    // Kind names are static texts: the name outlives the move below.
    const std::optional<std::string_view> terminal_name =
        outcome->terminal ? std::optional(outcome->terminal->kind_name()) : std::nullopt;
    merge_outcome(combined, std::move(*outcome));

    if (terminal_name && stop) {
      if (rule_trace_enabled()) {
        rule_trace({rule.id, true, rule.stop_after_matched, true, std::string(*terminal_name), {}});
      }
      VANTREL_LOG_INFO(log(), "[规则引擎] 停止后续匹配: rule_id={}", rule.id);
      break;
    }
  }

  if (matched.empty()) {
    VANTREL_LOG_DEBUG(log(), "[规则引擎] 无匹配规则");
    return std::nullopt;
  }
  if (!combined.terminal) combined.terminal = TerminalAction::Continue{};
  VANTREL_LOG_INFO(log(), "[规则引擎] ✓ 链式规则已应用，命中{}条规则, 断点{}个", matched.size(),
                   combined.breakpoints.size());
  return RulePassResult{std::move(combined), std::move(matched)};
}

bool stops_rule_scan(const ForwardRuleConfig& rule, const RuleApplyOutcome& outcome) noexcept {
  if (rule.stop_after_matched || outcome.has_map_local()) return true;
  if (!outcome.terminal) return false;
  const TerminalAction& terminal = *outcome.terminal;
  if (std::holds_alternative<TerminalAction::Reject>(terminal) ||
      std::holds_alternative<TerminalAction::Offline>(terminal)) {
    return true;
  }
  const auto* forward = std::get_if<TerminalAction::Forward>(&terminal);
  return forward != nullptr && std::holds_alternative<ForwardAction::ReturnContent>(forward->action);
}

std::vector<ForwardRuleConfig> collect_forward_rules(std::vector<ForwardRuleConfig> rules) {
  for (auto& rule : rules) rule = sort_rule_actions(std::move(rule));
  return rules;
}

bool rule_trace_enabled() noexcept { return log()->should_log(spdlog::level::info) && rule_logging_enabled(); }

void rule_trace(const RuleTraceRecord& record) {
  if (!rule_logging_enabled()) return;
  VANTREL_LOG_INFO(log(),
                   "[规则追踪] rule_id={} matched={} stop_after_matched={} scan_stopped={} terminal_action={} "
                   "skipped_actions={}",
                   record.rule_id, record.matched, record.stop_after_matched, record.scan_stopped,
                   utils::debug::to_string(record.terminal_action), utils::debug::to_string(record.skipped_actions));
}

}  // namespace vantrel::rules
