#include "rules/string_matcher.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "support/log_capture.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::rules {
namespace {

using T = StringMatcherType;
using Ordered = std::vector<std::string>;
using Named = std::map<std::string, std::string, std::less<>>;

struct CaptureCase {
  StringMatcherType type;
  const char* value;
  std::string text;
  bool matches;
  Ordered ordered;
  Named named;
};

std::string describe(const CaptureCase& c) {
  return utils::debug::to_string(StringMatcher(c.type, c.value)) + " against " + utils::debug_quote(c.text);
}

// Host and path tests: the capturing forms.
TEST(StringMatcherTest, CapturesPerKind) {
  const CaptureCase cases[] = {
      // Exact: byte for byte, no case folding.
      {T::Exact, "example.com", "example.com", true, {}, {}},
      {T::Exact, "Example.com", "example.com", false, {}, {}},
      {T::Exact, "", "", true, {}, {}},
      {T::Exact, "", "a", false, {}, {}},
      // Wildcard: one capture per star, each as short as the rest allows.
      {T::Wildcard, "*.local", "a.b.local", true, {"a.b"}, {}},
      {T::Wildcard, "*.*", "a.b.c", true, {"a", "b.c"}, {}},
      {T::Wildcard, "*", "", true, {""}, {}},
      {T::Wildcard, "**", "ab", true, {"", "ab"}, {}},
      {T::Wildcard, "?", "", false, {}, {}},
      {T::Wildcard, "?", "\xC3\xA9", true, {}, {}},
      {T::Wildcard, "??", "\xC3\xA9", false, {}, {}},
      {T::Wildcard, "*.svc.local", "svc.local", false, {}, {}},
      {T::Wildcard, "*.example.com", "A.Example.com", false, {}, {}},
      {T::Wildcard, "/a*b?d*", "/aXbcdbYd", true, {"X", "bYd"}, {}},
      // A pattern that is not UTF-8 does not compile.
      {T::Wildcard, "\xFF*", "\xFF", false, {}, {}},
      {T::Wildcard, "*", "a\nb", false, {}, {}},
      {T::Wildcard, "a?b", "a\nb", false, {}, {}},
      {T::Wildcard, "a\n*", "a\nb", true, {"b"}, {}},
      {T::Wildcard, "", "", true, {}, {}},
      {T::Wildcard, "", "x", false, {}, {}},
      // Regex characters in a wildcard are literal.
      {T::Wildcard, "a.(b)+*", "a.(b)+z", true, {"z"}, {}},
      {T::Wildcard, "a.(b)+*", "aX(b)z", false, {}, {}},
      // Regex: searched anywhere, groups not captured; a bad pattern never matches.
      {T::Regex, "^/api/(\\w+)", "/api/beta/x", true, {}, {}},
      {T::Regex, "b", "abc", true, {}, {}},
      {T::Regex, "(", "(", false, {}, {}},
      {T::Regex, "", "anything", true, {}, {}},
      // Exists: everything, the empty text included.
      {T::Exists, "ignored", "", true, {}, {}},
      // Template: named and ordered captures.
      {T::Template, "/api/{ver}/{rest}", "/api/beta/users/42", true, {"beta", "users/42"},
       {{"ver", "beta"}, {"rest", "users/42"}}},
      {T::Template, "{id}.local", "a.b.local", true, {"a.b"}, {{"id", "a.b"}}},
      {T::Template, "{x}/{x}", "a/b", false, {}, {}},
      {T::Template, "{}", "{}", true, {}, {}},
      {T::Template, "{}", "", false, {}, {}},
      {T::Template, "/p/{abc", "/p/{abc", true, {}, {}},
      {T::Template, "/p/{abc", "/p/x", false, {}, {}},
      {T::Template, "/{a-b}", "/x", false, {}, {}},
      // A name carrying regex syntax does not change the structure.
      {T::Template, "{a>x)(?P<b}", "x", false, {}, {}},
      {T::Template, "/a*?{x}", "/a*?1", true, {"1"}, {{"x", "1"}}},
      {T::Template, "/a*?{x}", "/ab1", false, {}, {}},
      {T::Template, "/{id}", "/7\n", false, {}, {}},
      {T::Template, "", "", true, {}, {}},
      {T::Template, "", "x", false, {}, {}},
  };
  utils::ScopedProcessRegistry registry;
  for (const auto& c : cases) {
    const StringMatcher m(c.type, c.value);
    const auto got = m.captures(c.text);
    ASSERT_EQ(got.has_value(), c.matches) << describe(c);
    EXPECT_EQ(m.matches_for_captures(c.text), c.matches) << describe(c);
    if (!got) continue;
    EXPECT_EQ(got->ordered, c.ordered) << describe(c);
    EXPECT_EQ(got->named, c.named) << describe(c);
    EXPECT_TRUE(got->path_captures.empty()) << describe(c);
  }
}

// Query and header values: the plain wildcard form, where "*" and "?" take line
// feeds too; the other kinds test as in their capturing form.
TEST(StringMatcherTest, IsMatchPerKind) {
  struct Case {
    StringMatcherType type;
    const char* value;
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {T::Wildcard, "*", "a\nb", true},
      {T::Wildcard, "a?b", "a\nb", true},
      {T::Wildcard, "?", "\xC3\xA9", true},
      {T::Wildcard, "??", "\xC3\xA9", false},
      {T::Wildcard, "?", "\xFF", true},
      {T::Wildcard, "?", "", false},
      {T::Wildcard, "*", "", true},
      {T::Wildcard, "a*b*c", "aXbYbZc", true},
      {T::Wildcard, "a*b*c", "aXbYcZ", false},
      {T::Wildcard, "*x", "abc", false},
      {T::Wildcard, "Bearer *", "bearer abc", false},
      {T::Exact, "a b", "a%20b", false},
      {T::Exact, "", "", true},
      {T::Regex, "^v\\d+$", "v12", true},
      {T::Regex, "[", "[", false},
      {T::Exists, "", "", true},
      {T::Template, "v{n}", "v3", true},
      {T::Template, "v{n}", "w3", false},
  };
  utils::ScopedProcessRegistry registry;
  for (const auto& c : cases) {
    EXPECT_EQ(StringMatcher(c.type, c.value).is_match(c.text), c.expected)
        << debug_name(c.type) << " " << c.value << " against " << utils::debug_quote(c.text);
  }
}

TEST(StringMatcherTest, FromConfigCopiesTypeAndValueAsTheyAre) {
  utils::ScopedProcessRegistry registry;
  const auto m = StringMatcher::from_config({StringMatcherTypeConfig::Template, " /{id} "});
  EXPECT_EQ(m.matcher_type(), T::Template);
  EXPECT_EQ(m.value(), " /{id} ");
  EXPECT_EQ(utils::debug::to_string(StringMatcher(T::Wildcard, "*.local")),
            R"(StringMatcher { matcher_type: Wildcard, value: "*.local" })");
  EXPECT_EQ(match_template("/api/{ver}", "/api/v1"), (MatchCaptures{{"v1"}, {}, {{"ver", "v1"}}}));
}

// A wildcard or template whose expression RE2 refuses never matches, and it is
// reported once, under the text the user wrote, however often it is tested.
TEST(StringMatcherTest, RefusedPatternsAreReportedOnceAsWritten) {
  utils::ScopedProcessRegistry registry;
  testing_support::LogCapture capture;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(StringMatcher(T::Wildcard, "a\xFF*").captures("a\xFFz"));  // no valid UTF-8
    EXPECT_FALSE(StringMatcher(T::Template, "/x/{a-b}").captures("/x/1"));  // no valid group name
    EXPECT_FALSE(StringMatcher(T::Regex, "(").captures("("));
  }
  const auto lines = capture.messages("vantrel_rules::forward_engine");
  ASSERT_EQ(lines.size(), 3u) << capture.joined();
  EXPECT_EQ(capture.count_containing("pattern=\"/x/{a-b}\""), 1u) << capture.joined();
  EXPECT_EQ(capture.count_containing("pattern=\"(\""), 1u) << capture.joined();
  for (const auto& line : lines) {
    // RE2's own reason (after "error=") may quote the piece it refused.
    const std::string named = line.substr(0, line.find(" error="));
    EXPECT_EQ(named.find("(.*?)"), std::string::npos) << line;
    EXPECT_EQ(named.find("(?P<"), std::string::npos) << line;
  }
}

// ---- The scans against RE2 running the regular expressions they stand for ----

// The capturing wildcard as a regular expression: "*" -> "(.*?)", "?" -> ".",
// everything else quoted.
std::string wildcard_regex(std::string_view pattern) {
  std::string out = "^";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*') {
      out += "(.*?)";
    } else if (pattern[i] == '?') {
      out += '.';
    } else {
      out += re2::RE2::QuoteMeta(re2::StringPiece(pattern.data() + i, 1));
    }
  }
  return out + "$";
}

// RE2's answer: absent when it refuses the pattern or finds no match, else the
// text of every group in order.
std::optional<Ordered> re2_groups(const std::string& regex, std::string_view text) {
  re2::RE2 re(regex, re2::RE2::Quiet);
  if (!re.ok()) return std::nullopt;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, groups.data(),
                static_cast<int>(groups.size()))) {
    return std::nullopt;
  }
  Ordered out;
  for (std::size_t i = 1; i < groups.size(); ++i) out.emplace_back(groups[i].data(), groups[i].size());
  return out;
}

std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet, std::size_t max_len) {
  std::string out;
  const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_len)(rng);
  for (std::size_t i = 0; i < n; ++i) out += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
  return out;
}

// Texts mix ASCII, line feeds, two- and three-byte characters, and bytes RE2's
// "." does not take (a lone continuation, a truncated lead, an overlong form).
const std::vector<std::string> kTextAlphabet = {"a", "b", ".", "/", "\n", "\xC3\xA9", "\xE4\xB8\xAD", "\xFF",
                                                "\x80", "\xC3", "\xC0\x80", "\xE0\x80\x80", "\xF0\x9F\x98\x80"};

// A text the wildcard should fit: each "*" and "?" filled from the text
// alphabet (which may hold a line feed or a byte that is no character).
std::string fill_wildcard(std::mt19937& rng, std::string_view pattern) {
  std::string out;
  for (const char c : pattern) {
    if (c == '*') {
      out += random_text(rng, kTextAlphabet, 3);
    } else if (c == '?') {
      out += kTextAlphabet[std::uniform_int_distribution<std::size_t>(0, kTextAlphabet.size() - 1)(rng)];
    } else {
      out += c;
    }
  }
  return out;
}

TEST(StringMatcherTest, CapturingWildcardAgreesWithItsRegularExpression) {
  utils::ScopedProcessRegistry registry;
  std::mt19937 rng(20240611);
  const std::vector<std::string> pattern_alphabet = {"a", "b", ".", "*", "*", "?", "\n", "\xC3\xA9", "/", "\xFF"};
  int matched = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string pattern = random_text(rng, pattern_alphabet, 6);
    const StringMatcher m(T::Wildcard, pattern);
    const std::string regex = wildcard_regex(pattern);
    for (int k = 0; k < 12; ++k) {
      const std::string text = k % 2 == 0 ? random_text(rng, kTextAlphabet, 8) : fill_wildcard(rng, pattern);
      const auto expected = re2_groups(regex, text);
      matched += expected.has_value() ? 1 : 0;
      const auto got = m.captures(text);
      ASSERT_EQ(got.has_value(), expected.has_value())
          << utils::debug_quote(pattern) << " against " << utils::debug_quote(text);
      ASSERT_EQ(m.matches_for_captures(text), expected.has_value());
      if (got) {
        ASSERT_EQ(got->ordered, *expected) << utils::debug_quote(pattern) << " against " << utils::debug_quote(text);
      }
    }
  }
  // Enough of the cases fit for the captures to have been compared.
  EXPECT_GT(matched, 8000);
}

TEST(StringMatcherTest, PlainWildcardAgreesWithItsRegularExpressionOverLineFeeds) {
  std::mt19937 rng(7);
  const std::vector<std::string> pattern_alphabet = {"a", "b", "*", "*", "?", "\n", "\xC3\xA9"};
  const std::vector<std::string> text_alphabet = {"a", "b", "\n", "\xC3\xA9", "\xE4\xB8\xAD"};
  for (int round = 0; round < 3000; ++round) {
    const std::string pattern = random_text(rng, pattern_alphabet, 7);
    const std::string regex = "(?s)" + wildcard_regex(pattern);
    for (int k = 0; k < 10; ++k) {
      const std::string text = random_text(rng, text_alphabet, 9);
      ASSERT_EQ(wildcard_match(pattern, text), re2_groups(regex, text).has_value())
          << utils::debug_quote(pattern) << " against " << utils::debug_quote(text);
    }
  }
}

TEST(StringMatcherTest, TemplateAgreesWithItsRegularExpression) {
  utils::ScopedProcessRegistry registry;
  std::mt19937 rng(99);
  const std::vector<std::string> pieces = {"a", "b", "/", ".", "{x}", "{y}", "{z}", "{", "}", "{}", "*", "\xC3\xA9"};
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> names;
    std::string tmpl;
    std::string regex = "^";
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 6)(rng);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& piece = pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
      tmpl += piece;
    }
    // The reference reading of the template: "{name}" groups, the rest literal.
    for (std::size_t i = 0; i < tmpl.size();) {
      const auto close = tmpl.find('}', i + 1);
      if (tmpl[i] == '{' && close != std::string::npos && close > i + 1) {
        names.push_back(tmpl.substr(i + 1, close - i - 1));
        regex += "(?P<" + names.back() + ">.*?)";
        i = close + 1;
      } else {
        regex += re2::RE2::QuoteMeta(re2::StringPiece(tmpl.data() + i, 1));
        ++i;
      }
    }
    regex += "$";
    const bool repeated = std::set<std::string>(names.begin(), names.end()).size() != names.size();
    for (int k = 0; k < 10; ++k) {
      std::string text = random_text(rng, kTextAlphabet, 8);
      if (k % 2 == 1) {
        // Fill each group of the reference reading, keep the literals.
        std::string filled;
        for (std::size_t i = 0; i < tmpl.size();) {
          const auto close = tmpl.find('}', i + 1);
          if (tmpl[i] == '{' && close != std::string::npos && close > i + 1) {
            filled += random_text(rng, kTextAlphabet, 3);
            i = close + 1;
          } else {
            filled += tmpl[i++];
          }
        }
        text = filled;
      }
      const auto got = match_template(tmpl, text);
      const auto expected = repeated ? std::nullopt : re2_groups(regex, text);
      ASSERT_EQ(got.has_value(), expected.has_value()) << tmpl << " against " << utils::debug_quote(text);
      if (!got) continue;
      ASSERT_EQ(got->ordered, *expected) << tmpl << " against " << utils::debug_quote(text);
      for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(got->named.at(names[i]), (*expected)[i]);
    }
  }
}

// Texts far longer than hosts and paths, and patterns with many stars, stay
// within |pattern| x |text| steps.
TEST(StringMatcherTest, LongTextsAndManyStarsStayFast) {
  utils::ScopedProcessRegistry registry;
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  const std::string text(64 * 1024, 'a');
  const StringMatcher m(T::Wildcard, pattern);
  const auto got = m.captures(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ordered.size(), 200u);
  EXPECT_EQ(got->ordered.back().size(), text.size() - 200);
  EXPECT_FALSE(m.matches_for_captures(text + "b"));
  EXPECT_FALSE(wildcard_match(pattern + "b", text));
  EXPECT_TRUE(StringMatcher(T::Template, "/{a}/{b}/{c}").matches_for_captures("/" + text + "/x/" + text));
}

}  // namespace
}  // namespace vantrel::rules
