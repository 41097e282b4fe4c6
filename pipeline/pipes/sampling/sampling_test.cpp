#include "pipeline/pipes/sampling/sampling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "testing/pipeline_fakes.h"
#include "testing/ack_log.h"

namespace fernwick::pipeline::pipes::sampling {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Pulls every event through the pipe; returns the numbers of those it kept. `acked` gets the others'.
std::vector<int> Kept(Pipe& pipe, const std::vector<std::string>& messages, std::vector<int>& acked) {
  fernwick::testing::AckLog acks;
  fakes::QueueSource source;
  for (size_t i = 0; i < messages.size(); i++) source.Push(acks.Make(static_cast<int>(i), messages[i]));
  source.Push(core::Error::Exhausted());
  std::vector<int> kept;
  for (;;) {
    auto r = pipe.Next(BackgroundCtx(), source);
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(core::ErrorKind::kExhausted));
      break;
    }
    kept.push_back(*(*r)->AckPosition().get<int>());
    (*r)->GiveUpAck();  // not delivered anywhere: only the dropped ones are acknowledged
  }
  acked = acks.positions();
  return kept;
}

TEST(Sampling, PercentMustLieStrictlyBetweenZeroAndHundred) {
  for (int percent : {-1, 0, 100, 101}) {
    auto r = NewPipe(percent, std::nullopt);
    ASSERT_FALSE(r.ok()) << percent;
    EXPECT_EQ(r.error().message(), "sampling percent should be between 0 and 100");
    EXPECT_FALSE(NewPipeBuilder(percent, std::nullopt)->Build().ok());
  }
  for (int percent : {1, 99}) {
    auto r = NewPipe(percent, std::nullopt);
    ASSERT_TRUE(r.ok()) << percent;
    EXPECT_EQ((*r)->Name(), "sampling");
  }
}

TEST(Sampling, WithoutAKeyKeepsAboutPercentPlusOneInAHundredAndAcknowledgesTheRest) {
  core::ManualClock clock;  // a fixed seed
  auto pipe = NewPipe(10, std::nullopt, clock).value();
  std::vector<int> acked;
  const std::vector<int> kept = Kept(*pipe, std::vector<std::string>(10'000, "line"), acked);
  EXPECT_GT(kept.size(), 1000u);
  EXPECT_LT(kept.size(), 1200u);
  EXPECT_EQ(kept.size() + acked.size(), 10'000u);
  // Every event was either passed on or acknowledged, never both.
  std::vector<int> all = kept;
  all.insert(all.end(), acked.begin(), acked.end());
  std::sort(all.begin(), all.end());
  for (int i = 0; i < 10'000; i++) ASSERT_EQ(all[i], i);
}

TEST(Sampling, EqualKeysShareOneDecision) {
  auto pipe = NewPipe(50, core::Regexp::Compile(R"(user=(?P<key>\w*))").value()).value();
  std::vector<std::string> messages;
  for (int round = 0; round < 3; round++) {
    for (int user = 0; user < 40; user++) messages.push_back("GET / user=u" + std::to_string(user));
  }
  messages.push_back("no user at all");
  std::vector<int> acked;
  const std::vector<int> kept = Kept(*pipe, messages, acked);
  std::map<std::string, int> kept_per_user;
  for (int i : kept) kept_per_user[messages[i]]++;
  EXPECT_EQ(kept_per_user["no user at all"], 1);
  kept_per_user.erase("no user at all");
  for (const auto& [user, n] : kept_per_user) EXPECT_EQ(n, 3) << user;
  EXPECT_GT(kept_per_user.size(), 5u);
  EXPECT_LT(kept_per_user.size(), 35u);
}

// The 64-bit FNV-1 hash of no bytes is 14695981039346656037, 37 modulo 100.
TEST(Sampling, AnEmptyKeyPassesFromThirtySevenPercent) {
  const core::Regexp re = core::Regexp::Compile(R"(user=(?P<key>\w*))").value();
  std::vector<int> acked;
  EXPECT_EQ(Kept(*NewPipe(37, re).value(), {"user= x"}, acked).size(), 1u);
  EXPECT_EQ(Kept(*NewPipe(36, re).value(), {"user= x"}, acked).size(), 0u);
  EXPECT_EQ(acked, std::vector<int>{0});
}

TEST(Sampling, AnExpressionWithoutKeyGroupUsesTheWholeMatch) {
  const core::Regexp re = core::Regexp::Compile(R"(id=\d*)").value();
  CaptureStderr();
  auto at55 = NewPipe(55, re).value();
  EXPECT_NE(GetCapturedStderr().find(R"(sampling regexp does not have a key submatch - id=\d*)"),
            std::string::npos);
  // The FNV-1 64 hash of "id=" is 55 modulo 100 (of no bytes it would be 37).
  std::vector<int> acked;
  EXPECT_EQ(Kept(*at55, {"x id= y"}, acked).size(), 1u);
  EXPECT_EQ(Kept(*NewPipe(54, re).value(), {"x id= y"}, acked).size(), 0u);
}

}  // namespace
}  // namespace fernwick::pipeline::pipes::sampling
