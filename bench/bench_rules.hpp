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

// A realistic mix of match objects for rule i: domain wildcards and lists, path
// templates, one regex in ten, header and query conditions, some rules whose
// domain matches a search page's request and that fail later.
inline std::string mixed_match(std::size_t i) {
  const std::string n = std::to_string(i);
  switch (i % 10) {
    case 0:
      return R"({"domain":{"type":"regex","value":"^api\\d+\\.svc)" + n + R"(\\.internal$"}})";
    case 1:
      return R"({"domain":{"type":"wildcard","value":"*.svc)" + n +
             R"(.example.com"},"path":{"type":"template","value":"/api/{ver}/items/{id}"}})";
    case 2:
      return R"({"domains":[{"type":"exact","value":"app)" + n + R"(.test"},{"type":"wildcard","value":"cdn-??.site)" +
             n + R"(.net"}]})";
    case 3:
      return R"({"domain":{"type":"template","value":"{tenant}.tenant)" + n +
             R"(.io"},"method":{"type":"single","value":"POST"}})";
    case 4:
      return R"({"domain":{"type":"wildcard","value":"*.google.com"},"path":{"type":"exact","value":"/maps)" + n +
             R"("}})";
    case 5:
      return R"({"path":{"type":"wildcard","value":"/static)" + n + R"(/*"}})";
    case 6:
      return R"({"domain":{"type":"wildcard","value":"*.google.com"},"headers":{"X-Debug-)" + n +
             R"(":{"type":"exists","value":""}}})";
    case 7:
      return R"({"domain":{"type":"exact","value":"example)" + n +
             R"(.com"},"port":{"type":"single","value":8443}})";
    case 8:
      return R"({"path":{"type":"template","value":"/v)" + n + R"(/{rest}"},"query":{"key":{"type":"exists","value":""}}})";
    default:
      return R"({"domain":{"type":"wildcard","value":"*.shop)" + n +
             R"(.com"},"query":{"sku":{"type":"wildcard","value":"A-*"}}})";
  }
}

}  // namespace vantrel::bench
