#include "pipeline/pipes/thruput/thruput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::pipes::thruput {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::string_view kWarning =
    "pipeline is getting throttled - limit - maximum thruput = 1000 bytes per second";

EventPtr Bytes(size_t n, std::string output = "") {
  EventPtr e = fakes::TextEvent(std::string(n, 'x'));
  e->MutableAnnotations().Output = std::move(output);
  return e;
}

// What the pipe answers: the size of the event passed, or -1 for "no data".
int Pull(Pipe& pipe, fakes::QueueSource& source, std::string_view output = "splunk") {
  Context ctx;
  ctx.OutputName = output;
  auto r = pipe.Next(ctx, source);
  if (!r.ok()) {
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kNoData)) << r.error().message();
    return -1;
  }
  return static_cast<int>((*r)->Message.size());
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(Thruput, StopsReadingOnceTheSecondsBudgetIsSpent) {
  core::ManualClock clock(fakes::At("2024-05-01T10:00:00.2Z"));
  auto builder = NewPipeBuilder("limit", 1000, clock);
  auto pipe = builder->Build().value();
  EXPECT_EQ(pipe->Name(), "limit");
  fakes::QueueSource source;
  for (int i = 0; i < 6; i++) source.Push(Bytes(600));
  CaptureStderr();
  EXPECT_EQ(Pull(*pipe, source), 600);
  EXPECT_EQ(Pull(*pipe, source), 600);  // 600 bytes were not yet over the limit
  EXPECT_EQ(Pull(*pipe, source), -1);
  EXPECT_EQ(Pull(*pipe, source), -1);
  EXPECT_EQ(source.reads(), 2);  // throttled calls do not read
  clock.Advance(799ms);
  EXPECT_EQ(Pull(*pipe, source), -1);
  clock.Advance(1ms);  // the next second
  EXPECT_EQ(Pull(*pipe, source), 600);
  EXPECT_EQ(Pull(*pipe, source), 600);
  EXPECT_EQ(Pull(*pipe, source), -1);
  clock.Advance(30s);
  EXPECT_EQ(Pull(*pipe, source), 600);
  EXPECT_EQ(Pull(*pipe, source), 600);
  EXPECT_EQ(Pull(*pipe, source), -1);
  // Warned once at the first throttling, not again within a minute.
  EXPECT_EQ(Count(GetCapturedStderr(), kWarning), 1u);
  clock.Advance(31s);
  source.Push(Bytes(600)).Push(Bytes(600));
  CaptureStderr();
  Pull(*pipe, source);
  Pull(*pipe, source);
  EXPECT_EQ(Pull(*pipe, source), -1);
  EXPECT_EQ(Count(GetCapturedStderr(), kWarning), 1u);
}

TEST(Thruput, EventsForDevnullPassUncounted) {
  core::ManualClock clock;
  auto pipe = NewPipeBuilder("limit", 1000, clock)->Build().value();
  fakes::QueueSource source;
  source.Push(Bytes(5000, "devnull")).Push(Bytes(5000)).Push(Bytes(5000, "splunk")).Push(Bytes(1));
  EXPECT_EQ(Pull(*pipe, source, "splunk"), 5000);
  EXPECT_EQ(Pull(*pipe, source, "devnull"), 5000);
  EXPECT_EQ(Pull(*pipe, source, "devnull"), 5000);  // its own annotation names another output
  EXPECT_EQ(Pull(*pipe, source, "devnull"), -1);
}

TEST(Thruput, PipesOfOneBuilderShareTheBudgetAndOtherBuildersDoNot) {
  core::ManualClock clock;
  auto shared = NewPipeBuilder("limit", 1000, clock);
  auto one = shared->Build().value();
  auto two = shared->Build().value();
  auto other = NewPipeBuilder("limit", 1000, clock)->Build().value();
  fakes::QueueSource source;
  for (int i = 0; i < 4; i++) source.Push(Bytes(600));
  CaptureStderr();
  EXPECT_EQ(Pull(*one, source), 600);
  EXPECT_EQ(Pull(*two, source), 600);
  EXPECT_EQ(Pull(*one, source), -1);
  EXPECT_EQ(Pull(*two, source), -1);
  EXPECT_EQ(Pull(*other, source), 600);
  GetCapturedStderr();
}

TEST(Thruput, ManyPipelinesAtOnceStayNearTheLimit) {
  core::ManualClock clock;
  auto builder = NewPipeBuilder("limit", 10'000, clock);
  std::atomic<int64_t> passed{0};
  CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      auto pipe = builder->Build().value();
      fakes::QueueSource source;
      for (int i = 0; i < 200; i++) source.Push(Bytes(100));
      while (Pull(*pipe, source) > 0) passed += 100;
    });
  }
  for (auto& t : threads) t.join();
  GetCapturedStderr();
  // Each pipe may pass one event past the limit, the one that tipped the count over it.
  EXPECT_GT(passed.load(), 10'000);
  EXPECT_LE(passed.load(), 10'000 + 4 * 100);
}

}  // namespace
}  // namespace fernwick::pipeline::pipes::thruput
