// What the bypass-list commands hand between the interface and the rule
// model: a whole store, every pattern re-derived from its text on the way,
// and the default groups flattened into their pattern texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result_lists.hpp"
#include "rules/bypass_store.hpp"
#include "utils/json/record.hpp"

namespace vantrel::app::api::bypass {

// Test result for bypass rule matching: the live list's verdict on one host.
struct BypassTestResult {
  bool should_bypass = false;
  // Always the negation of should_bypass.
  bool should_process = true;
  // "disabled", "whitelist" or "blacklist".
  std::string mode;
  // The stored text of the first pattern that matched; none when none did.
  std::optional<std::string> matched_pattern;
  friend bool operator==(const BypassTestResult&, const BypassTestResult&) = default;
};
constexpr auto describe(utils::json::Tag<BypassTestResult>) {
  namespace json = utils::json;
  using R = BypassTestResult;
  return json::record<R>("BypassTestResult", json::required("should_bypass", &R::should_bypass),
                         json::required("should_process", &R::should_process), json::required("mode", &R::mode),
                         json::optional("matched_pattern", &R::matched_pattern));
}

// Batch test multiple domains against bypass rules: one element per domain.
using BatchBypassTestResult = core::BatchBypassTestResult;

// Pattern type information: the kind a pattern text's form gives.
struct PatternTypeInfo {
  std::string pattern;
  // "exact", "wildcard" or "wildcard_suffix".
  std::string pattern_type;
  friend bool operator==(const PatternTypeInfo&, const PatternTypeInfo&) = default;
};
constexpr auto describe(utils::json::Tag<PatternTypeInfo>) {
  namespace json = utils::json;
  using P = PatternTypeInfo;
  return json::record<P>("PatternTypeInfo", json::required("pattern", &P::pattern),
                         json::required("pattern_type", &P::pattern_type));
}

// The store with each entry's pattern parsed anew from its text (its kind and
// normalised text, whatever kind it came with); an entry whose text
// normalises to nothing is dropped, its group kept. Mode, groups, flags and
// order stay.
rules::BypassRuleStore convert_bypass_rule_store(rules::BypassRuleStore store);

// The pattern texts of every entry of the default groups, in the rule model's
// order, enabled or not, repeats kept.
std::vector<std::string> default_bypass_list();

}  // namespace vantrel::app::api::bypass
