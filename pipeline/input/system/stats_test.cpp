/*
 * Checks both rounding rules at exact halves, where they differ: whole seconds go to the even
 * neighbour, three-decimal values away from zero.
 */
#include "pipeline/input/system/stats.h"

#include <gtest/gtest.h>

namespace fernwick::pipeline::input::system {
namespace {

using namespace std::chrono_literals;

TEST(StatsTest, PeriodSecIsWholeSecondsWithHalvesToEven) {
  EXPECT_EQ(PeriodSec(30s), "30");
  EXPECT_EQ(PeriodSec(2500ms), "2");
  EXPECT_EQ(PeriodSec(3500ms), "4");
  EXPECT_EQ(PeriodSec(2600ms), "3");
  EXPECT_EQ(PeriodSec(100ms), "0");
}

TEST(StatsTest, ThreeDecimalsWithHalvesAwayFromZero) {
  EXPECT_EQ(Round3(0.1953125), 0.195);
  // 0.0625 × 1000 is exactly 62.5, which rounds to 63.
  EXPECT_EQ(Round3(0.0625), 0.063);
  EXPECT_EQ(Round3(-0.0625), -0.063);
}

}  // namespace
}  // namespace fernwick::pipeline::input::system
