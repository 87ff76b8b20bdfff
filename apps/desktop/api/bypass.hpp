// What the bypass-list commands hand between the interface and the rule
// model: a whole store, every pattern re-derived from its text on the way,
// the default groups flattened into their pattern texts, and the answers of
// the rule and pattern tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/type_docs.hpp"
#include "rules/bypass_store.hpp"
#include "utils/json/record.hpp"

namespace vantrel::app::api::bypass {

namespace json = utils::json;

struct BypassTestResult {
  bool should_bypass = false;
  bool should_process = false;
  std::string mode;
  std::optional<std::string> matched_pattern;
  friend bool operator==(const BypassTestResult&, const BypassTestResult&) = default;
};
constexpr auto describe(json::Tag<BypassTestResult>) {
  using R = BypassTestResult;
  return json::record<R>("BypassTestResult", json::required("should_bypass", &R::should_bypass),
                         json::required("should_process", &R::should_process), json::required("mode", &R::mode),
                         json::required("matched_pattern", &R::matched_pattern));
}

struct PatternTypeInfo {
  std::string pattern;
  std::string pattern_type;
  friend bool operator==(const PatternTypeInfo&, const PatternTypeInfo&) = default;
};
constexpr auto describe(json::Tag<PatternTypeInfo>) {
  using R = PatternTypeInfo;
  return json::record<R>("PatternTypeInfo", json::required("pattern", &R::pattern),
                         json::required("pattern_type", &R::pattern_type));
}

// One domain of a batch test.
struct BatchBypassTestResult {
  std::string domain;
  bool should_bypass = false;
  bool should_process = false;
  friend bool operator==(const BatchBypassTestResult&, const BatchBypassTestResult&) = default;
};
constexpr auto describe(json::Tag<BatchBypassTestResult>) {
  using R = BatchBypassTestResult;
  return json::record<R>("BatchBypassTestResult", json::required("domain", &R::domain),
                         json::required("should_bypass", &R::should_bypass),
                         json::required("should_process", &R::should_process));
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

namespace vantrel::app::api {

template <>
struct TypeDocs<bypass::BypassTestResult> {
  static constexpr std::string_view text = "Test result for bypass rule matching";
};
template <>
struct TypeDocs<bypass::PatternTypeInfo> {
  static constexpr std::string_view text = "Pattern type information";
};
template <>
struct TypeDocs<bypass::BatchBypassTestResult> {
  static constexpr std::string_view text = "Batch test multiple domains against bypass rules";
};

}  // namespace vantrel::app::api
