#include "pipeline/pipes/timecorrection/timecorrection.h"

#include <gtest/gtest.h>

#include "testing/pipeline_fakes.h"
#include "testing/ack_log.h"

namespace fernwick::pipeline::pipes::timecorrection {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const core::Time kNow = fakes::At("2024-05-01T10:00:00Z");

TEST(TimeCorrection, DropsAndAcknowledgesEventsOutsideTheWindow) {
  struct Case {
    std::optional<core::Duration> too_old, too_new;
    core::Duration offset;  // of the event from now
    bool kept;
  };
  const core::Duration far = std::chrono::hours(24 * 365 * 200);
  const Case cases[] = {
      {1h, std::nullopt, -2h, false},
      {1h, std::nullopt, -1h, true},
      {1h, std::nullopt, -59min, true},
      {1h, std::nullopt, far, true},
      {std::nullopt, 10min, 11min, false},
      {std::nullopt, 10min, 10min, true},
      {std::nullopt, 10min, -far, true},
      {0s, 0s, -far, true},
      {0s, 0s, far, true},
      {core::Duration::max(), core::Duration::max(), -far, true},
  };
  for (const Case& c : cases) {
    core::ManualClock clock(kNow);
    auto pipe = NewPipeBuilder("window", c.too_old, c.too_new, clock)->Build().value();
    fernwick::testing::AckLog acks;
    fakes::QueueSource source;
    source.Push(acks.Make(1, "line", kNow + c.offset)).Push(acks.Make(2, "next", kNow));
    CaptureStderr();
    auto r = pipe->Next(BackgroundCtx(), source);
    GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->Message.view(), c.kept ? "line" : "next") << c.offset.count();
    EXPECT_EQ(acks.positions(), c.kept ? std::vector<int>{} : std::vector<int>{1});
    (*r)->GiveUpAck();
  }
}

TEST(TimeCorrection, WarnsOnceAMinutePerBuilder) {
  core::ManualClock clock(kNow);
  auto builder = NewPipeBuilder("window", 24h, std::nullopt, clock);
  auto one = builder->Build().value();
  auto two = builder->Build().value();
  EXPECT_EQ(one->Name(), "window");
  const std::string warning =
      "skipping too old or too new events - window - events should be in the scope (-24h0m0s, +Inf) \n";
  fakes::QueueSource source;
  auto old = [&] { source.Push(fakes::TextEvent("old")).Push(core::Error::NoData()); };
  auto logged = [&](Pipe& pipe) {
    old();
    CaptureStderr();
    EXPECT_FALSE(pipe.Next(BackgroundCtx(), source).ok());
    const std::string err = GetCapturedStderr();
    return err.size() >= warning.size() &&
           err.compare(err.size() - warning.size(), warning.size(), warning) == 0;
  };
  EXPECT_TRUE(logged(*one));
  EXPECT_FALSE(logged(*two));
  clock.Advance(60s);
  EXPECT_FALSE(logged(*one));
  clock.Advance(1s);
  EXPECT_TRUE(logged(*two));
}

}  // namespace
}  // namespace fernwick::pipeline::pipes::timecorrection
