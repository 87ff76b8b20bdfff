// The process-wide budget of the receive windows of our streams to
// destinations: what may be taken, what giving back lets in again, and who is
// woken when room comes.
#include "protocols/engines/http2/window_budget.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::protocols::http2 {
namespace {

TEST(H2WindowBudgetTest, TakesWhatTheLimitLeavesRoomForAndNoMore) {
  struct Step {
    bool take;  // else give back
    std::size_t n;
    bool taken;  // a take's answer
    std::size_t after;
  };
  const std::vector<Step> steps = {
      {true, 64, true, 64},    {true, 36, true, 100},  // exactly to the limit
      {true, 1, false, 100},   {false, 30, true, 70},  {true, 31, false, 70},
      {true, 30, true, 100},   {false, 100, true, 0},  {true, 101, false, 0},  // more than the whole limit
      {true, 0, true, 0},
  };
  H2WindowBudget budget(100);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.take) {
      EXPECT_EQ(budget.try_take(step.n), step.taken) << "step " << i;
    } else {
      budget.give_back(step.n);
    }
    EXPECT_EQ(budget.taken(), step.after) << "step " << i;
  }
}

TEST(H2WindowBudgetTest, WaitersAreWokenOnceWhenThereIsRoomForWhatTheyNeed) {
  H2WindowBudget budget(100);
  ASSERT_TRUE(budget.try_take(100));
  std::vector<std::string> woken;
  budget.when_room(40, [&] { woken.push_back("a"); });
  budget.when_room(10, [&] { woken.push_back("b"); });
  budget.give_back(5);  // room for neither
  EXPECT_TRUE(woken.empty());
  budget.give_back(5);  // room for the smaller need: every waiter is woken to try
  EXPECT_EQ(woken, (std::vector<std::string>{"a", "b"}));
  budget.give_back(50);  // nobody waits any more
  EXPECT_EQ(woken.size(), 2u);
  // Room already there: woken at once, not left waiting for a give-back.
  budget.when_room(20, [&] { woken.push_back("c"); });
  EXPECT_EQ(woken.back(), "c");
  EXPECT_EQ(budget.taken(), 40u);
}

}  // namespace
}  // namespace vantrel::protocols::http2
