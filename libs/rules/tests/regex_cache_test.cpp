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
