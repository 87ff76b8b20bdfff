#include "rules/match_captures.hpp"

#include <gtest/gtest.h>

namespace vantrel::rules {
namespace {

TEST(MatchCapturesTest, MergeAppendsOrderedAndLetsTheLaterNameWin) {
  MatchCaptures acc{{"a"}, {}, {{"id", "host"}}};
  acc.merge({{"7"}, {"7"}, {{"id", "path"}, {"rest", "x"}}});
  EXPECT_EQ(acc, (MatchCaptures{{"a", "7"}, {"7"}, {{"id", "path"}, {"rest", "x"}}}));
  // Empty path captures keep the earlier ones.
  acc.merge({{"z"}, {}, {}});
  EXPECT_EQ(acc.path_captures, std::vector<std::string>{"7"});
  EXPECT_EQ(acc.ordered.size(), 3u);
  EXPECT_TRUE(MatchCaptures{}.empty());
}

}  // namespace
}  // namespace vantrel::rules
