#include "rules/regex_cache.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace vantrel::rules {
namespace {

TEST(RegexCacheTest, SharesCompiledPatternsAndRefusesBadOnesOnce) {
  testing_support::LogCapture capture;
  RegexCache cache(8);
  const auto a = cache.get("^/api/(\\w+)");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(cache.get("^/api/(\\w+)"), a);
  EXPECT_TRUE(re2::RE2::PartialMatch("/api/beta", *a));

  EXPECT_EQ(cache.get("("), nullptr);
  EXPECT_EQ(cache.get("("), nullptr);
  EXPECT_EQ(capture.count_containing("正则表达式无法编译"), 1u);
  EXPECT_TRUE(capture.contains("pattern=\"(\"")) << capture.joined();
}

// Reported once per text, also when asked for again after the cache dropped
// it; an expression built from a user's text is reported under that text.
TEST(RegexCacheTest, ARefusalIsReportedOnceUnderTheTextTheUserWrote) {
  testing_support::LogCapture capture;
  RegexCache cache(2);
  EXPECT_EQ(cache.get("("), nullptr);
  for (int i = 0; i < 4; ++i) ASSERT_NE(cache.get("p" + std::to_string(i)), nullptr);
  EXPECT_EQ(cache.size(), 2u);  // "(" is no longer held
  EXPECT_EQ(cache.get("("), nullptr);
  EXPECT_EQ(capture.count_containing("正则表达式无法编译"), 1u) << capture.joined();

  capture.clear();
  EXPECT_EQ(cache.get("^(?P<a-b>.*?)$", "{a-b}"), nullptr);
  EXPECT_EQ(cache.get("^(?P<a-b>.*?)$", "{a-b}"), nullptr);
  const auto lines = capture.messages("vantrel_rules::forward_engine");
  ASSERT_EQ(lines.size(), 1u) << capture.joined();
  EXPECT_NE(lines[0].find(": pattern=\"{a-b}\" error="), std::string::npos) << lines[0];
}

// A look-up finds only what a get compiled: it neither compiles nor reports,
// and a refused pattern is no compiled one.
TEST(RegexCacheTest, AFindGivesOnlyPatternsHeldCompiled) {
  testing_support::LogCapture capture;
  RegexCache cache(4);
  EXPECT_EQ(cache.find("^a+$"), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  const auto a = cache.get("^a+$");
  EXPECT_EQ(cache.find("^a+$"), a);
  EXPECT_EQ(cache.find("("), nullptr);
  EXPECT_EQ(cache.get("("), nullptr);
  EXPECT_EQ(cache.find("("), nullptr);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(capture.count_containing("正则表达式无法编译"), 1u) << capture.joined();
}

TEST(RegexCacheTest, StaysWithinItsCapacity) {
  RegexCache cache(4);
  const auto kept = cache.get("k");
  for (int i = 0; i < 20; ++i) cache.get("p" + std::to_string(i));
  EXPECT_EQ(cache.size(), 4u);
  // An evicted pattern still held by a caller stays usable.
  EXPECT_TRUE(re2::RE2::FullMatch("k", *kept));
  EXPECT_NE(cache.get("k"), nullptr);
}

}  // namespace
}  // namespace vantrel::rules
