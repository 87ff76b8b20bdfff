// Text replacement for body-rewrite rules: regular expressions through RE2
// (linear time whatever the pattern) with our own replacement expander, and the
// literal form with the same treatment of an empty search text.
//
// Replacement syntax: `$1` or `${1}` by group number, `$name` or `${name}` by
// group name, `$$` for one dollar sign. After `$` the reference is the longest
// run of [A-Za-z0-9_] ("$1a" names the group "1a"; use "${1}a" for group 1
// then "a"); a reference made of digits only is a number. A `$` that starts no
// reference is kept as it is. A group that does not exist or did not take part
// in the match inserts nothing.
//
// Empty matches: every character boundary is tried once, moving on by one
// UTF-8 character (one byte over an invalid sequence) after an empty match,
// and an empty match right where the previous match ended does not count.
// Replacing every match of "" in "ab" with "-" gives "-a-b-"; of "a*" in
// "baaac" gives "-b-c-".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace vantrel::utils {

// Compiles `pattern` with RE2's default options (UTF-8, case-sensitive; only
// RE2's logging to stderr is turned off). The error is the engine's message,
// such as "missing ): (a".
std::expected<std::unique_ptr<re2::RE2>, std::string> compile_regex(std::string_view pattern);

// Replaces the leftmost match (all = false) or every non-overlapping match
// from left to right (all = true) with the expanded `replacement`. An invalid
// `re` leaves the input unchanged.
std::string regex_replace(const re2::RE2& re, std::string_view input, std::string_view replacement, bool all);

// `find` taken literally, `replacement` inserted as it is (no `$` expansion).
// An empty `find` matches at every character boundary: before each character
// and at the end with all = true, once at the start otherwise.
std::string literal_replace(std::string_view input, std::string_view find, std::string_view replacement, bool all);

}  // namespace vantrel::utils
