/*
 * Checks through a table of settings that SetupGlobalPipes makes the throughput and the time
 * correction builders independently of each other.
 */
#include "environment/instance.h"

#include <gtest/gtest.h>

namespace fernwick::environment {
namespace {

TEST(GlobalPipes, EachBuilderOnlyWhenItsSettingsAreSet) {
  struct Case {
    uint64_t thruput;
    std::optional<core::Duration> too_old, too_new;
    bool want_thruput, want_time;
  } cases[] = {
      {0, std::nullopt, std::nullopt, false, false},
      {0, std::nullopt, std::chrono::minutes(5), false, true},
      {1024, std::chrono::hours(24), std::nullopt, true, true},
      {1024, std::nullopt, std::nullopt, true, false},
  };
  // A new instance for each case keeps builders of an earlier one out of the result. The second
  // case sets only the five-minute bound: one bound is enough for the time correction.
  for (const Case& c : cases) {
    Instance instance;
    instance.Configuration.General.emplace();
    instance.Configuration.General->ThruputPerSecond = c.thruput;
    instance.Configuration.General->TooOldEvents = c.too_old;
    instance.Configuration.General->TooNewEvents = c.too_new;
    ASSERT_TRUE(instance.SetupGlobalPipes().ok());
    EXPECT_EQ(instance.GlobalThruput != nullptr, c.want_thruput) << c.thruput;
    EXPECT_EQ(instance.TimeCorrection != nullptr, c.want_time);
  }
}

}  // namespace
}  // namespace fernwick::environment
