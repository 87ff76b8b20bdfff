#include "rules/rule_fingerprint.hpp"

#include "utils/json/record.hpp"

namespace vantrel::rules {

std::string forward_rules_to_json(std::span<const ForwardRuleConfig> rules) {
  std::string out = "[";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) out += ',';
    utils::json::append_json(out, rules[i]);
  }
  out += ']';
  return out;
}

std::uint64_t forward_rule_fingerprint(std::span<const ForwardRuleConfig> rules) {
  return utils::siphash(1, 3, 0, 0, forward_rules_to_json(rules), "\xFF");
}

}  // namespace vantrel::rules
