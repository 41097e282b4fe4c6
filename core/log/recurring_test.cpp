#include "core/log/recurring.h"

#include <fmt/format.h>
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

// An error is known by its sentence without the body of the answer it carries, wherever a sentence around
// it put that; a text by its head. So answers whose bodies differ (a time stamp, a request id) are one
// cause, and a cause costs at most kMaxCauseBytes however long its text.
TEST(Recurring, ACauseIsItsSentenceWithoutTheAnswersBodyAndAtMostItsHead) {
  const auto answer = [](int status, const std::string& body) {
    return core::Error::Http(fmt::format("request failed (status = {} x). response:\n{}", status, body),
                             status, body);
  };
  const std::string stamped = R"({"message":"busy","time":"2024-05-01T10:00:0)";
  const std::string tail(64 << 10, 'x');
  const std::string head(Recurring::kMaxCauseBytes, 'h');
  struct Case {
    std::string name;
    core::Error first, second;
    bool same;
  };
  const Case cases[] = {
      {"bodies differ", answer(503, stamped + "1Z\"}"), answer(503, stamped + "2Z\"}"), true},
      {"wrapped", core::Wrap(answer(503, "a"), "failed to scrape. {}. retrying", answer(503, "a")),
       core::Wrap(answer(503, "b"), "failed to scrape. {}. retrying", answer(503, "b")), true},
      {"statuses differ", answer(503, "busy"), answer(500, "busy"), false},
      {"long texts, same head", core::Error(head + tail + "1"), core::Error(head + tail + "2"), true},
      {"sentences differ", core::Error("no route to host"), core::Error("connection refused"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Recurring r(clock);
    const Logger info("info");
    int told = 0;
    for (const core::Error* err : {&c.first, &c.second}) {
      r.Occurred(*err, info.Warn(), info,
                 [&](const L& level, std::string_view) { told += &level == &info.Warn(); });
    }
    EXPECT_EQ(told, c.same ? 1 : 2);
  }
}

}  // namespace
}  // namespace fernwick::core::log
