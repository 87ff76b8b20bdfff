#include "utils/repeat_notice.hpp"

#include <gtest/gtest.h>

namespace vantrel::utils {
namespace {

using namespace std::chrono_literals;

TEST(RepeatNoticeTest, OneLinePerCausePerMinute) {
  RepeatNotice notice;
  const auto t0 = RepeatNotice::Clock::now();
  using Held = std::optional<std::uint64_t>;
  struct Step {
    const char* what;
    std::optional<std::chrono::seconds> failed_at;  // none: a success
    std::string cause;
    Held expected;
  };
  const Step steps[] = {
      {"first failure", 0s, "full", Held(0)},
      {"same cause", 1s, "full", std::nullopt},
      {"same cause again", 2s, "full", std::nullopt},
      {"a new cause is told at once with the count", 3s, "gone", Held(2)},
      {"within the minute", 62s, "gone", std::nullopt},
      {"a minute later", 63s, "gone", Held(1)},
      {"held again", 64s, "gone", std::nullopt},
      {"succeeded: the count", std::nullopt, "", Held(1)},
      {"succeeded again: nothing", std::nullopt, "", std::nullopt},
      {"after a success, told at once", 65s, "gone", Held(0)},
      {"succeeded with nothing held", std::nullopt, "", std::nullopt},
  };
  for (const Step& step : steps) {
    const Held got = step.failed_at ? notice.failed(step.cause, t0 + *step.failed_at) : notice.succeeded();
    EXPECT_EQ(got, step.expected) << step.what;
  }
}

}  // namespace
}  // namespace vantrel::utils
