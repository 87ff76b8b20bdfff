#include "rules/matched_rule.hpp"

#include <string_view>
#include <type_traits>
#include <variant>

#include "rules/forward_config.hpp"
#include "rules/request_context.hpp"
#include "rules/rule_debug.hpp"
#include "utils/debug_format.hpp"

namespace vantrel::rules {

namespace {

constexpr std::string_view kQuickRetryPrefix = "tmp_retry_bp_";

std::string_view protocol_text(OriginProtocolConfig protocol) noexcept {
  switch (protocol) {
    case OriginProtocolConfig::Http:
      return "http";
    case OriginProtocolConfig::Https:
      return "https";
    case OriginProtocolConfig::All:
      break;
  }
  return "all";
}

template <class Range, class Text>
void append_joined(std::string& out, const Range& items, Text text) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += text(item);
  }
}

std::vector<std::string> condition_texts(const RuleMatchConfig& match, const RuleRequestContext& request) {
  std::vector<std::string> out;
  if (match.domains) {
    std::string& text = out.emplace_back("domain: ");
    append_joined(text, *match.domains, [](const StringMatcherConfig& m) -> const std::string& { return m.value; });
  } else if (match.domain) {
    out.push_back("domain: " + match.domain->value);
  }
  if (match.origin_protocol) {
    out.push_back(std::string("protocol: ").append(protocol_text(*match.origin_protocol)));
  }
  if (match.port) {
    std::string& text = out.emplace_back("port: ");
    utils::debug::Formatter f(text);
    utils::debug::write(f, *match.port);
  }
  if (match.path) {
    out.push_back("path: " + match.path->value);
  }
  if (match.method) {
    std::string& text = out.emplace_back("method: ");
    std::visit(
        [&text](const auto& value) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, method_value::Single>) {
            text += value.value;
          } else {
            append_joined(text, value.value, [](const std::string& m) -> const std::string& { return m; });
          }
        },
        match.method->value);
  }
  if (out.empty()) {
    std::string& text = out.emplace_back("url: ");
    text.append(request.scheme).append("://").append(request.host).append(request.path);
  }
  return out;
}

std::string action_type_of(const ForwardRuleConfig& rule) {
  if (rule.id.starts_with(kQuickRetryPrefix)) return "quick_retry_breakpoint";
  if (rule.actions.empty()) return "unknown";
  const RuleActionConfig& first = rule.actions.front();
  // The one kind whose name here differs from its stored type text.
  if (std::holds_alternative<rule_action::DelayResponse>(first)) return "delay";
  return std::string(first.type_name());
}

}  // namespace

MatchedRule build_matched_rule(const ForwardRuleConfig& rule, const RuleRequestContext& request) {
  return MatchedRule{
      .rule_id = rule.id,
      .rule_name = rule.description,
      .matched_conditions = condition_texts(rule.match, request),
      .action_type = action_type_of(rule),
  };
}

}  // namespace vantrel::rules
