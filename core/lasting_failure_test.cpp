#include "core/lasting_failure.h"

#include <gtest/gtest.h>

namespace fernwick::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LastingFailure, IsToldOnceWhenItHasLastedTheBoundAndItsEndOnlyThen) {
  ManualClock clock;
  LastingFailure failure(clock, seconds(10));

  // A hiccup: never told, and its end neither.
  EXPECT_FALSE(failure.Failed());
  clock.Advance(seconds(9));
  EXPECT_FALSE(failure.Failed());
  EXPECT_EQ(failure.Ended(), std::nullopt);

  // A failure that lasts: told at the first attempt past the bound, once.
  EXPECT_FALSE(failure.Failed());
  clock.Advance(seconds(6));
  EXPECT_FALSE(failure.Failed());
  clock.Advance(milliseconds(6400));
  EXPECT_TRUE(failure.Failed());
  EXPECT_EQ(failure.lasted(), seconds(12));
  clock.Advance(seconds(30));
  EXPECT_FALSE(failure.Failed());
  clock.Advance(milliseconds(500));
  EXPECT_EQ(failure.Ended(), seconds(42));
  EXPECT_EQ(failure.Ended(), std::nullopt);

  // The next failure counts from its own first attempt.
  EXPECT_FALSE(failure.Failed());
  clock.Advance(milliseconds(250));
  EXPECT_EQ(failure.lasted(), milliseconds(250));
}

}  // namespace
}  // namespace fernwick::core
