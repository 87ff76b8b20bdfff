#include "duration_text.hpp"

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

TEST(DurationText, PicksTheLargestUnitAndDropsTrailingZeros) {
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'001, "1.001\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {850'250'000, "850.25ms"},
      {1'000'001, "1.000001ms"},
      {1'000'000'000, "1s"},
      {2'413'592'807, "2.413592807s"},
      {2'000'000'010, "2.00000001s"},
      {3'600'000'000'000, "3600s"},
      {-5, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(vantrel::app::duration_text(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
