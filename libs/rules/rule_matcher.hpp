// Whether one forward rule applies to one request, and what its host and path
// matchers captured. The conditions are tested in a fixed order (enabled, host,
// origin protocol, port, path, method, query, headers) and the first one that
// fails ends the test; each step reports its reasoning as a debug trace of
// target "vantrel_rules::forward_engine", built only when that level is on.
//
// The engine keeps its rules as CompiledForwardRule, compiled once when the
// rule list is loaded: a rule that does not match costs no allocation.
// match_forward_rule compiles the rule for one test (the rule tester's path).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rules/forward_config.hpp"
#include "rules/match_captures.hpp"
#include "rules/request_context.hpp"
#include "rules/string_matcher.hpp"
#include "utils/debug_format.hpp"

namespace vantrel::rules {

namespace port_matcher {
struct Single {
  std::uint16_t value = 0;
  friend bool operator==(const Single&, const Single&) = default;
};
// Both ends included; start > end matches nothing.
struct Range {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
struct List {
  std::vector<std::uint16_t> values;
  friend bool operator==(const List&, const List&) = default;
};
}  // namespace port_matcher

struct PortMatcher : std::variant<port_matcher::Single, port_matcher::Range, port_matcher::List> {
  using variant::variant;
  using Single = port_matcher::Single;
  using Range = port_matcher::Range;
  using List = port_matcher::List;

  // Follows the shape of the value; the config's type is not consulted.
  static PortMatcher from_config(const PortMatcherConfig& config);
  bool matches(std::uint16_t port) const noexcept;
};

namespace method_matcher {
struct Single {
  std::string value;
  friend bool operator==(const Single&, const Single&) = default;
};
struct List {
  std::vector<std::string> values;
  friend bool operator==(const List&, const List&) = default;
};
}  // namespace method_matcher

struct MethodMatcher : std::variant<method_matcher::Single, method_matcher::List> {
  using variant::variant;
  using Single = method_matcher::Single;
  using List = method_matcher::List;

  static MethodMatcher from_config(const MethodMatcherConfig& config);
  // Equal ignoring ASCII case to the value, or to any value of the list.
  bool matches(std::string_view method) const noexcept;
};

// `Single { value: 443 }`, `Range { start: 8000, end: 9000 }`, `List { values: [80, 443] }`.
void debug_fmt(utils::debug::Formatter& f, const PortMatcher& m);
// `Single { value: "GET" }`, `List { values: ["GET", "POST"] }`.
void debug_fmt(utils::debug::Formatter& f, const MethodMatcher& m);

// A rule's conditions as matching tests them. Each is absent when the rule
// leaves it out; `query` and `headers` also when the rule's map is empty, and
// `domain` whenever `domains` is present (an empty `domains` list stays present
// and matches nothing).
struct CompiledRuleMatch {
  std::optional<std::vector<StringMatcher>> domains;
  std::optional<StringMatcher> domain;
  std::optional<OriginProtocolConfig> origin_protocol;
  std::optional<PortMatcher> port;
  std::optional<StringMatcher> path;
  std::optional<MethodMatcher> method;
  std::optional<std::map<std::string, StringMatcher>> query;
  std::optional<std::map<std::string, StringMatcher>> headers;
  // The header names lower-cased (full Unicode), in `headers` order.
  std::vector<std::string> lowered_header_names;

  static CompiledRuleMatch from_config(const RuleMatchConfig& config);
};

class CompiledForwardRule {
 public:
  explicit CompiledForwardRule(ForwardRuleConfig config);

  const ForwardRuleConfig& config() const noexcept { return config_; }
  const CompiledRuleMatch& compiled_match() const noexcept { return match_; }

  // Present when the rule applies; its traces are match_forward_rule's.
  std::optional<MatchCaptures> match(const RuleRequestContext& request) const;

 private:
  ForwardRuleConfig config_;
  CompiledRuleMatch match_;
};

// The rule (compiled for this one call) tested against the request.
std::optional<MatchCaptures> match_forward_rule(const ForwardRuleConfig& rule, const RuleRequestContext& request);

}  // namespace vantrel::rules
