// Forward rules for the rule benchmarks, built from JSON fragments the way the
// configuration document holds them.
#pragma once

#include <cstddef>
#include <string>

#include "rules/forward_config.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/record.hpp"

namespace vantrel::bench {

// Rule "rule-<i>" with the given match object and action list items (none by default).
inline rules::ForwardRuleConfig rule_from(std::size_t i, const std::string& match, const std::string& actions = {}) {
  std::string text = R"({"id":"rule-)" + std::to_string(i) + R"(","description":"bench","enabled":true,"match":)" + match;
  if (!actions.empty()) text += R"(,"actions":[)" + actions + "]";
  text += "}";
  auto value = utils::json::parse(text);
  return utils::json::from_value<rules::ForwardRuleConfig>(value.value()).value();
}

}  // namespace vantrel::bench
