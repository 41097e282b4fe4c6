#include "core/log/recurring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/occurrences.h"

namespace fernwick::core::log {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

// What an owner says through Recurring, as "<level> <line>" entries.
class Said {
 public:
  explicit Said(const Logger& logger) : logger_(logger) {}

  void Occurred(Recurring& r, const std::string& cause) {
    r.Occurred(cause, logger_.Warn(), logger_, [&](const L& level, std::string_view more) {
      lines_.push_back(Level(level) + cause + std::string(more));
    });
  }
  void Cleared(Recurring& r) {
    r.Cleared([&](std::string_view more) { lines_.push_back("info cleared" + std::string(more)); });
  }
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }

 private:
  std::string Level(const L& level) const {
    if (&level == &logger_.Warn()) return "warn ";
    if (&level == &logger_.Info()) return "info ";
    return "debug ";
  }

  const Logger& logger_;
  std::vector<std::string> lines_;
};

TEST(Recurring, TellsACauseOnceThenItsCountAtMostOnceAMinuteAndWhenItClears) {
  ManualClock clock;
  Recurring r(clock);
  const Logger debug("debug");
  Said said(debug);

  EXPECT_FALSE(r.active());
  said.Cleared(r);  // nothing to clear: nothing said
  for (int i = 0; i < 3; i++) {
    said.Occurred(r, "refused");
    clock.Advance(seconds(20));
  }
  said.Occurred(r, "refused");  // a minute after it was told
  said.Occurred(r, "refused");
  said.Occurred(r, "timeout");  // another cause: told at once
  EXPECT_TRUE(r.active());
  EXPECT_THAT(said.Take(),
              ElementsAre("warn refused", "debug refused", "debug refused",
                          "info refused (3 more times in 1m0s)", "debug refused", "warn timeout"));
  clock.Advance(seconds(90));
  said.Cleared(r);
  EXPECT_FALSE(r.active());
  EXPECT_THAT(said.Take(), ElementsAre("info cleared (4 more times in 2m30s)"));

  // Told anew after it cleared; a cause told once and gone says nothing more.
  said.Occurred(r, "refused");
  said.Cleared(r);
  EXPECT_THAT(said.Take(), ElementsAre("warn refused"));
}

TEST(Recurring, RepeatsAreCountedWithoutADebugLineWhereDebugIsOffAndOldCausesMakeRoom) {
  ManualClock clock;
  Recurring r(clock);
  const Logger info("info");
  Said said(info);
  for (size_t i = 0; i <= Recurring::kMaxCauses; i++) said.Occurred(r, "cause " + std::to_string(i));
  said.Occurred(r, "cause 1");  // still remembered
  said.Occurred(r, "cause 0");  // made room for the last: told again
  EXPECT_THAT(said.Take(), ElementsAre("warn cause 0", "warn cause 1", "warn cause 2", "warn cause 3",
                                       "warn cause 4", "warn cause 0"));
}

}  // namespace
}  // namespace fernwick::core::log
