#include "rules/rule_validation.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "rules/builtin_rule.hpp"
#include "rules/regex_cache.hpp"
#include "utils/regex_replace.hpp"

namespace vantrel::rules {

namespace {

using utils::ProxyError;

utils::Result<void> check_regex(std::string_view pattern, const std::string& field) {
  // A pattern the engine holds compiled is valid: a save of a list it already
  // runs (a new order) compiles nothing again.
  if (shared_regex_cache().find(pattern) != nullptr) return {};
  auto compiled = utils::compile_regex(pattern);
  if (compiled) return {};
  return utils::fail(ProxyError::invalid_config(fmt::format("正则表达式无法编译 ({}): {}", field, compiled.error())));
}

utils::Result<void> check_matcher(const StringMatcherConfig& matcher, const std::string& at) {
  if (matcher.matcher_type != StringMatcherTypeConfig::Regex) return {};
  return check_regex(matcher.value, at + ".value");
}

utils::Result<void> check_matchers(const std::optional<StringMatcherMap>& matchers, std::string_view at) {
  if (!matchers) return {};
  for (const auto& [name, matcher] : *matchers) {
    if (auto checked = check_matcher(matcher, fmt::format("{}.{}", at, name)); !checked) return checked;
  }
  return {};
}

utils::Result<void> check_match(const RuleMatchConfig& match) {
  if (match.domain) {
    if (auto checked = check_matcher(*match.domain, "match.domain"); !checked) return checked;
  }
  if (match.domains) {
    for (std::size_t i = 0; i < match.domains->size(); ++i) {
      if (auto checked = check_matcher((*match.domains)[i], fmt::format("match.domains[{}]", i)); !checked) {
        return checked;
      }
    }
  }
  if (match.path) {
    if (auto checked = check_matcher(*match.path, "match.path"); !checked) return checked;
  }
  if (auto checked = check_matchers(match.query, "match.query"); !checked) return checked;
  return check_matchers(match.headers, "match.headers");
}

// A text replacement's `find` is a pattern only with `useRegex` true.
template <class Operation>
utils::Result<void> check_operation(const Operation& operation, const std::string& at) {
  return std::visit(
      [&](const auto& op) -> utils::Result<void> {
        if constexpr (requires { op.use_regex; }) {
          if (op.use_regex.value_or(false)) return check_regex(op.find, at + ".find");
        }
        return {};
      },
      operation);
}

template <class Operations>
utils::Result<void> check_operations(const Operations& operations, std::size_t action) {
  for (std::size_t i = 0; i < operations.size(); ++i) {
    auto checked = check_operation(operations[i], fmt::format("actions[{}].operations[{}]", action, i));
    if (!checked) return checked;
  }
  return {};
}

utils::Result<void> check_actions(const std::vector<RuleActionConfig>& actions) {
  for (std::size_t i = 0; i < actions.size(); ++i) {
    utils::Result<void> checked;
    if (const auto* request = std::get_if<RuleActionConfig::ModifyRequest>(&actions[i])) {
      checked = check_operations(request->value.operations, i);
    } else if (const auto* response = std::get_if<RuleActionConfig::ModifyResponse>(&actions[i])) {
      checked = check_operations(response->value.operations, i);
    }
    if (!checked) return checked;
  }
  return {};
}

// The header, content-type and body conditions compare by pattern with the
// regex comparison; status and source conditions never compile one.
utils::Result<void> check_response_filter(const ResponseFilterConfig& filter) {
  for (std::size_t i = 0; i < filter.conditions.size(); ++i) {
    const std::string at = fmt::format("responseFilter.conditions[{}].value", i);
    auto checked = std::visit(
        [&](const auto& condition) -> utils::Result<void> {
          using C = std::remove_cvref_t<decltype(condition)>;
          if constexpr (std::is_same_v<C, ResponseConditionConfig::Header>) {
            if (condition.op == ResponseFilterComparisonConfig::Regex && condition.value) {
              return check_regex(*condition.value, at);
            }
          } else if constexpr (std::is_same_v<C, ResponseConditionConfig::ContentType> ||
                               std::is_same_v<C, ResponseConditionConfig::Body>) {
            if (condition.op == ResponseFilterComparisonConfig::Regex) return check_regex(condition.value, at);
          }
          return {};
        },
        filter.conditions[i]);
    if (!checked) return checked;
  }
  return {};
}

}  // namespace

utils::Result<void> validate_rule_patterns(const ForwardRuleConfig& rule) {
  if (auto checked = check_match(rule.match); !checked) return checked;
  if (auto checked = check_actions(rule.actions); !checked) return checked;
  if (rule.response_filter) return check_response_filter(*rule.response_filter);
  return {};
}

utils::Result<void> validate_forward_rule(const ForwardRuleConfig& rule) {
  if (auto valid = validate_dns_actions(rule.actions); !valid) return valid;
  return validate_rule_patterns(rule);
}

}  // namespace vantrel::rules
