#include "utils/regex_replace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vantrel::utils {
namespace {

struct Case {
  std::string_view pattern, input, replacement;
  bool all;
  std::string_view expected;
};

TEST(RegexReplaceTest, ExpandsGroupReferences) {
  const Case cases[] = {
      {"a", "aaa", "b", true, "bbb"},
      {"a", "aaa", "b", false, "baa"},
      {"x", "aaa", "b", true, "aaa"},
      {"A", "aA", "x", true, "ax"},  // case-sensitive
      {R"((\w+)@(\w+))", "mail user@host now", "$2 at $1", true, "mail host at user now"},
      {"b+", "abbc", "<$0>", true, "a<bb>c"},
      {"(a)", "a", "${1}a", true, "aa"},
      // The longest run of name characters: "1a" is a group name, and there is none.
      {"(a)", "a", "$1a", true, ""},
      {"(a)(b)", "ab", "$2$1", true, "ba"},
      {"(a)", "a", "$1-$1", true, "a-a"},
      {"(a)", "a", "$$1", true, "$1"},
      {"(a)", "a", "$$$1", true, "$a"},
      {"(a)", "a", "$$$$", true, "$$"},
      {"(?P<word>b+)", "abbc", "<$word>", true, "a<bb>c"},
      {"(?P<word>b+)", "abbc", "<${word}s>", true, "a<bbs>c"},
      {"(?P<word>b+)", "abbc", "<$words>", true, "a<>c"},
      {"(?P<word>b+)", "abbc", "<$1>", true, "a<bb>c"},
      {"(?P<n1>b)", "b", "$n1|${n1}", true, "b|b"},
      // Absent and non-participating groups insert nothing.
      {"(x)|(y)", "y", "[$1|$2]", true, "[|y]"},
      {"(a)", "a", "[$2]", true, "[]"},
      {"(a)", "a", "[$nope]", true, "[]"},
      {"(a)", "a", "[$99999999999999999999999]", true, "[]"},
      {"(a)", "a", "[${}]", true, "[]"},
      {"(a)?b", "b", "[$1]", true, "[]"},
      // A '$' that starts no reference stays.
      {"a", "a", "cost $", true, "cost $"},
      {"a", "a", "$-$.$ ", true, "$-$.$ "},
      {"(a)", "a", "${1", true, "${1"},
      {"(a)", "a", "é$1é", true, "éaé"},
  };
  for (const auto& c : cases) {
    const auto re = compile_regex(c.pattern);
    ASSERT_TRUE(re) << c.pattern << ": " << re.error();
    EXPECT_EQ(regex_replace(**re, c.input, c.replacement, c.all), c.expected)
        << c.pattern << " / " << c.replacement << " over " << c.input;
  }
}

TEST(RegexReplaceTest, VisitsEveryBoundaryOnceWithEmptyMatches) {
  const Case cases[] = {
      {"", "ab", "-", true, "-a-b-"},
      {"", "ab", "-", false, "-ab"},
      {"", "", "-", true, "-"},
      {"", "", "-", false, "-"},
      // Boundaries are between characters, never inside a UTF-8 sequence.
      {"", "é€😀", "-", true, "-é-€-😀-"},
      {"x*", "aé", "-", true, "-a-é-"},
      // An empty match where the previous match ended does not count.
      {"a*", "baaac", "-", true, "-b-c-"},
      {"a*", "aa", "-", true, "-"},
      {"a|", "ab", "-", true, "-b-"},
      {"^", "ab", "-", true, "-ab"},
      {"$", "ab", "-", true, "ab-"},
      {"^a", "aaa", "b", true, "baa"},
      {R"(\b)", "ab cd", "|", true, "|ab| |cd|"},
      {"é", "éaé", "e", true, "eae"},
      // Bytes that are not UTF-8 are single steps.
      {"", "\xFF" "a", "-", true, "-\xFF-a-"},
      {"", "\xE2\x82", "-", true, "-\xE2-\x82-"},
  };
  for (const auto& c : cases) {
    const auto re = compile_regex(c.pattern);
    ASSERT_TRUE(re) << c.pattern << ": " << re.error();
    EXPECT_EQ(regex_replace(**re, c.input, c.replacement, c.all), c.expected)
        << c.pattern << " / " << c.replacement << " over " << c.input;
  }
}

TEST(RegexReplaceTest, CompileReportsTheEngineMessage) {
  struct Bad {
    std::string_view pattern, error;
  };
  const Bad cases[] = {
      {"(a", "missing ): (a"},
      {"a)", "unexpected ): a)"},
      {"[a", "missing ]: [a"},
      {"a**", "bad repetition operator: **"},
      {"a{1001}", "invalid repetition size: {1001}"},
      {R"(\8)", "invalid escape sequence: \\8"},
  };
  for (const auto& c : cases) {
    const auto re = compile_regex(c.pattern);
    ASSERT_FALSE(re) << c.pattern;
    EXPECT_EQ(re.error(), c.error);
  }
  // Defaults: '.' does not cross lines and case matters.
  const auto dot = compile_regex("a.b");
  ASSERT_TRUE(dot);
  EXPECT_EQ(regex_replace(**dot, "a\nb aXb AXb", "-", true), "a\nb - AXb");
}

TEST(RegexReplaceTest, HugePatternsFailInsteadOfGrowing) {
  const auto re = compile_regex(std::string(1 << 20, 'a'));
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error(), "pattern too large - compile failed");
}

TEST(LiteralReplaceTest, ReplacesLeftToRightWithoutOverlap) {
  struct Lit {
    std::string_view find, input, replacement;
    bool all;
    std::string_view expected;
  };
  const Lit cases[] = {
      {"a", "aaa", "b", true, "bbb"},
      {"a", "aaa", "b", false, "baa"},
      {"aa", "aaaaa", "b", true, "bba"},
      {"aa", "aaaaa", "aab", true, "aabaaba"},
      {"x", "abc", "y", true, "abc"},
      {"a", "a.a", "$1", true, "$1.$1"},
      {"a.", "a.ab", "", true, "ab"},
      {"", "ab", "-", true, "-a-b-"},
      {"", "ab", "-", false, "-ab"},
      {"", "", "-", true, "-"},
      {"", "é€", "-", true, "-é-€-"},
      {"", "\xFF" "a", "-", true, "-\xFF-a-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(literal_replace(c.input, c.find, c.replacement, c.all), c.expected)
        << c.find << " / " << c.replacement << " over " << c.input;
  }
}

}  // namespace
}  // namespace vantrel::utils
