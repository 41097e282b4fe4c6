#include "pipeline/input/label_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/occurrences.h"

namespace fernwick::pipeline::input {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// An object's record is built again at every inspect and listing: the labels it cannot carry are told once
// per set of keys, counted at most once a minute after, and told again only after its labels fitted.
TEST(LabelWarnings, AnObjectIsToldOncePerSetOfKeysCutUntilItsLabelsFit) {
  core::ManualClock clock;
  LabelWarnings told(clock);
  const auto build = [&](const std::string& object, std::vector<std::pair<std::string, std::string>> labels) {
    LabelBudget budget(16);
    for (const auto& [key, value] : labels) (void)budget.Take(key, value);
    budget.WarnIfCut(object, told);
  };
  const std::pair<std::string, std::string> app = {"app", "web"}, big = {"big", std::string(20, 'x')},
                                            huge = {"huge", std::string(30, 'x')};
  CaptureStdout();
  CaptureStderr();
  for (int i = 0; i < 3; i++) build("container web", {app, big});
  build("container db", {app, big});
  clock.Advance(std::chrono::minutes(1));
  build("container web", {app, big});        // a minute on: the count
  build("container web", {app, big, huge});  // other keys: told
  build("container web", {app});             // fits: the count since the first warning
  build("container web", {app, big});        // told anew
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();

  const std::string web = "labels and annotations of container web exceed 16 bytes; left out of its events: ";
  EXPECT_EQ(testing::Occurrences(err, web + "big\n"), 2u) << err;
  EXPECT_EQ(testing::Occurrences(err, web + "big, huge\n"), 1u) << err;
  EXPECT_EQ(testing::Occurrences(err, "labels and annotations of container db"), 1u) << err;
  EXPECT_EQ(testing::Occurrences(err, "labels and annotations"), 4u) << err;
  EXPECT_THAT(out, HasSubstr(web + "big (3 more times in 1m0s)\n"));
  EXPECT_THAT(out, HasSubstr("labels and annotations of container web fit in 16 bytes again (3 more times in "
                             "1m0s)\n"));
  EXPECT_EQ(testing::Occurrences(out, "labels and annotations"), 2u) << out;
}

}  // namespace
}  // namespace fernwick::pipeline::input
