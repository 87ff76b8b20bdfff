#include "rules/template_vars.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::rules {
namespace {

struct Case {
  const char* value;
  const char* expected;
};

TEST(TemplateVarsTest, NumbersAndNames) {
  MatchCaptures captures;
  captures.ordered = {"a", "b"};
  captures.named = {{"ver", "beta"}, {"_", "u"}};
  const Case cases[] = {
      {"$1-$2", "a-b"},
      {"$0", ""},
      {"$3", ""},
      {"$", "$"},
      {"x$", "x$"},
      {"$$1", "$a"},
      {"$-1 $ 1 $.", "$-1 $ 1 $."},
      {"/api/$ver/x", "/api/beta/x"},
      {"$version", ""},   // the whole word is the name
      {"$ver1", ""},      // digits continue a name
      {"$1abc", "aabc"},  // a number ends at the first non-digit
      {"$2_$_", "b_u"},
      {"$01", "a"},
      {"$00000000000000000000001", "a"},  // leading zeros, still a machine word
      {"$1234567890123456789012345", ""},  // too long for a machine word: a name, unknown
      {"$18446744073709551615", ""},       // fits, but beyond the list
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitute_template_vars(c.value, captures), c.expected) << c.value;
  }
}

TEST(TemplateVarsTest, CapturedTextIsInsertedLiterally) {
  MatchCaptures captures;
  captures.ordered = {"$2", "x"};
  captures.named = {{"n", "$1"}};
  EXPECT_EQ(substitute_template_vars("[$1|$n|$2]", captures), "[$2|$1|x]");
}

TEST(TemplateVarsTest, NoCapturesEmptiesEveryReference) {
  const MatchCaptures none;
  EXPECT_EQ(substitute_template_vars("/u/$1/$name/$", none), "/u///$");
}

// Names and digit runs follow Unicode's word and digit classes, not only ASCII.
TEST(TemplateVarsTest, UnicodeWordAndDigitClasses) {
  MatchCaptures captures;
  captures.ordered = {"one"};
  captures.named = {{"v\xC3\xA9", "E"},               // vé
                    {"x\xD9\xA3", "D"},               // x followed by ARABIC-INDIC DIGIT THREE
                    {"\xD9\xA3", "N"},                // the digit alone
                    {"e\xCC\x81", "M"},               // e with a combining acute accent
                    {"a\xE2\x93\x90", "C"},           // a, CIRCLED LATIN SMALL LETTER A
                    {"k\xE4\xB8\xAD\xD1\x8F", "H"},   // k, a Han and a Cyrillic letter
                    {"p\xE2\x80\xBFq", "P"},          // UNDERTIE (connector punctuation)
                    {"z\xE2\x80\x8D", "J"},           // ZERO WIDTH JOINER
                    {"r\xE2\x85\xAB", "R"},           // ROMAN NUMERAL TWELVE (letter number)
                    {"v", "V"}};
  const Case cases[] = {
      {"$v\xC3\xA9!", "E!"},
      {"$x\xD9\xA3", "D"},
      {"$\xD9\xA3", "N"},          // a non-ASCII digit run is looked up as a name
      {"$1\xD9\xA3", ""},          // so is a mixed one
      {"$e\xCC\x81", "M"},
      {"$a\xE2\x93\x90", "C"},
      {"$k\xE4\xB8\xAD\xD1\x8F", "H"},
      {"$p\xE2\x80\xBFq", "P"},
      {"$z\xE2\x80\x8D", "J"},
      {"$r\xE2\x85\xAB", "R"},
      {"$\xC3\xA9", "$\xC3\xA9"},  // a name cannot start with a non-ASCII letter
      // Not word characters: NO-BREAK SPACE, EURO SIGN, IDEOGRAPHIC FULL STOP, an emoji.
      {"$v\xC2\xA0", "V\xC2\xA0"},
      {"$v\xE2\x82\xAC", "V\xE2\x82\xAC"},
      {"$v\xE3\x80\x82", "V\xE3\x80\x82"},
      {"$v\xF0\x9F\x98\x80", "V\xF0\x9F\x98\x80"},
      // Bytes that are not UTF-8 end a name and are kept.
      {"$v\xFF$1", "V\xFFone"},
      {"$v\xC3", "V\xC3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitute_template_vars(c.value, captures), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace vantrel::rules
