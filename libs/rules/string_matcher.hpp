// The text matchers of forward rules: exact, wildcard, regular expression,
// exists and template, as host, path, query and header conditions use them.
//
// A matcher is compiled once, when it is made: wildcards and templates are cut
// at their stars into literal runs and one-character wildcards and tested by a
// scan of our own (no regular expression runs per test, nothing is allocated
// until captures are built); regular expressions come compiled from the shared
// cache. A pattern RE2 would refuse, and a template naming a group twice, never
// matches. Copies share the compiled form.
//
// Two wildcard forms: the capturing form (host and path) behaves as the regular
// expression "^" + each "*" as "(.*?)", each "?" as ".", every other character
// quoted + "$" does under RE2 (so "*" and "?" take whole UTF-8 characters and
// never a line feed); the plain form (`wildcard_match`, query and header values)
// lets "*" take anything and "?" one character, an invalid UTF-8 byte counting
// as one character.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rules/forward_config.hpp"
#include "rules/match_captures.hpp"
#include "utils/debug_format.hpp"

namespace vantrel::rules {

enum class StringMatcherType : std::uint8_t { Exact, Wildcard, Regex, Exists, Template };

// "Exact", "Wildcard", "Regex", "Exists", "Template".
std::string_view debug_name(StringMatcherType v) noexcept;
void debug_fmt(utils::debug::Formatter& f, StringMatcherType v);

class StringMatcher {
 public:
  StringMatcher(StringMatcherType matcher_type, std::string value);

  // Type and value copied as they are: no trimming, no case folding.
  static StringMatcher from_config(const StringMatcherConfig& config);

  StringMatcherType matcher_type() const noexcept { return matcher_type_; }
  const std::string& value() const noexcept { return value_; }

  // The test of query and header values (plain wildcard form).
  bool is_match(std::string_view text) const;

  // The test of hosts and paths, with what the wildcard's stars or the
  // template's names took (`ordered` and `named` only).
  std::optional<MatchCaptures> captures(std::string_view text) const;
  // Whether captures(text) has a result, without building it; allocates nothing.
  bool matches_for_captures(std::string_view text) const;

  struct Compiled;

 private:
  StringMatcherType matcher_type_;
  std::string value_;
  std::shared_ptr<const Compiled> compiled_;
};

// `StringMatcher { matcher_type: Wildcard, value: "*.local" }`.
void debug_fmt(utils::debug::Formatter& f, const StringMatcher& m);

// The plain wildcard form: "*" any run of characters, "?" exactly one, every
// other character itself; the pattern covers the whole text.
bool wildcard_match(std::string_view pattern, std::string_view text) noexcept;

// A template such as "/api/{ver}/{rest}": each "{name}" takes the shortest run
// (no line feed) that lets the rest match, left to right. Absent when the text
// does not fit, or when RE2 refuses a name or a name comes twice.
std::optional<MatchCaptures> match_template(std::string_view template_text, std::string_view text);

}  // namespace vantrel::rules
