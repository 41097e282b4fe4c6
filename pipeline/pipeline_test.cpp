#include "pipeline/pipeline.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <mutex>
#include <span>
#include <thread>

#include "core/log/log.h"
#include "core/task.h"
#include "pipeline/pipeline_builder.h"
#include "testing/occurrences.h"
#include "testing/pipeline_fakes.h"
#include "testing/recording_output.h"

namespace fernwick::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using namespace std::chrono_literals;
using fakes::Eventually;
using fakes::PoolSize;
using fakes::ScriptedInput;
using fakes::TaggingPipe;
using fakes::TextEvent;
using fernwick::testing::CallLog;
using fernwick::testing::RecordingOutput;

core::Result<EventPtr> NoData(const Context&, int) { return core::Error::NoData(); }

PipelineConfiguration Conf(core::Duration polling, core::Duration max,
                           StreamingType streaming = StreamingType::continuous) {
  return PipelineConfiguration{.Polling = polling, .MaxPolling = max, .Streaming = streaming};
}

class PipelineTest : public ::testing::Test {
 public:
  // Builds a pipeline on the manual clock from `input`, with a recording output.
  std::unique_ptr<Pipeline> Start(std::shared_ptr<Input> input) {
    auto built =
        NewPipelineBuilder("test").SetInput(std::move(input)).SetOutput(output_).WithClock(clock_).Build();
    EXPECT_TRUE(built.ok()) << built.error().message();
    return built.ok() ? std::move(*built) : nullptr;
  }

  // Waits until the input has been read `calls` times and the task sleeps again, and returns that sleep.
  core::Duration SleepAfter(const ScriptedInput& input, int calls) {
    EXPECT_TRUE(Eventually([&] { return input.calls() >= calls; }));
    EXPECT_TRUE(clock_.AwaitWaiters(1));
    const auto deadlines = clock_.Deadlines();
    return deadlines.empty() ? core::Duration(-1) : *deadlines.begin() - clock_.Now();
  }

  core::ManualClock clock_;
  CallLog journal_;
  std::shared_ptr<RecordingOutput> output_ = std::make_shared<RecordingOutput>("recording", &journal_);
};

TEST_F(PipelineTest, EmptyReadsBackOffUpToTheMaximum) {
  struct Case {
    core::Duration polling, max;
    std::vector<core::Duration> want;
  };
  const Case cases[] = {
      {1s, 5s, {1s, 2s, 4s, 5s, 5s}},
      {1s, 0s, {1s, 1s, 1s}},
      {0s, 0s, {1s, 1s, 1s}},
      {1s, 200ms, {200ms, 200ms}},
  };
  for (const auto& c : cases) {
    auto input = std::make_shared<ScriptedInput>(Conf(c.polling, c.max), NoData);
    CaptureStderr();
    auto p = Start(input);
    std::vector<core::Duration> sleeps;
    for (size_t i = 0; i < c.want.size(); i++) {
      sleeps.push_back(SleepAfter(*input, static_cast<int>(i) + 1));
      clock_.Advance(sleeps.back());
    }
    EXPECT_EQ(sleeps, c.want) << "polling " << c.polling.count() << " max " << c.max.count();
    EXPECT_TRUE(p->Close().ok());
    const std::string logged = GetCapturedStderr();
    const size_t warnings = std::count(logged.begin(), logged.end(), '\n');
    if (c.polling == 0s) {
      EXPECT_THAT(logged, HasSubstr("test - polling is not set for pipeline, using 1 second as default"));
      EXPECT_EQ(warnings, 1u);
    } else {
      EXPECT_EQ(warnings, 0u) << logged;
    }
  }
}

TEST_F(PipelineTest, ContinuousInputsReadOnAndTheSleepCountsTheTimeSpent) {
  // Ten events, each taking 100 ms of the clock, then nothing: no sleep between the events, and the first
  // sleep is cut by the second spent reading, to the 1 ms floor.
  auto input = std::make_shared<ScriptedInput>(Conf(1s, 5s),
                                               [this](const Context&, int call) -> core::Result<EventPtr> {
                                                 if (call >= 10) return core::Error::NoData();
                                                 clock_.Advance(100ms);
                                                 return TextEvent("e" + std::to_string(call));
                                               });
  auto p = Start(input);
  EXPECT_EQ(SleepAfter(*input, 11), 1ms);
  EXPECT_EQ(output_->published(), 10u);
  clock_.Advance(1ms);
  // The wait grew to 2 s meanwhile; the last wake-up is now, so nothing is subtracted.
  EXPECT_EQ(SleepAfter(*input, 12), 2s);
  EXPECT_TRUE(p->Close().ok());
}

// Hands out `total` events as reads of `per_read` lines would, then nothing; notes at each Next how many
// events the output had by then.
class ReadsOfLines final : public Input {
 public:
  ReadsOfLines(int total, int per_read) : total_(total), per_read_(per_read) {}
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    return std::make_shared<const PipelineConfiguration>(Conf(1s, 1s));
  }
  std::string_view Name() const override { return "reads"; }
  core::Result<EventPtr> Next(const Context&) override {
    if (published_) seen_.push_back(published_());
    if (calls_ >= total_) return core::Error::NoData();
    return TextEvent("e" + std::to_string(calls_++));
  }
  bool NextIsBuffered() override { return calls_ < total_ && calls_ % per_read_ != 0; }

  std::function<size_t()> published_;
  std::vector<size_t> seen_;  // at each Next, the events published before it

 private:
  const int total_, per_read_;
  int calls_ = 0;
};

// Records the sizes of the batches it is handed.
class BatchOutput final : public RecordingOutput {
 public:
  BatchOutput() : RecordingOutput("batches") {}
  void PublishAll(const Context& ctx, std::span<EventPtr> events) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sizes_.push_back(events.size());
    }
    RecordingOutput::PublishAll(ctx, events);
  }
  std::vector<size_t> sizes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sizes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<size_t> sizes_;
};

TEST_F(PipelineTest, EventsAnInputHoldsAreHandedOverTogetherBeforeItsNextRead) {
  struct Case {
    int total, per_read;
    std::vector<size_t> batches;
  };
  const Case cases[] = {
      {130, 50, {50, 50, 30}},
      {200, 100, {64, 36, 64, 36}},  // at most 64 at a time
      {3, 1, {}},                    // nothing held: one by one
  };
  for (const Case& c : cases) {
    auto input = std::make_shared<ReadsOfLines>(c.total, c.per_read);
    auto output = std::make_shared<BatchOutput>();
    input->published_ = [&] { return output->published(); };
    auto built = NewPipelineBuilder("test").SetInput(input).SetOutput(output).WithClock(clock_).Build();
    ASSERT_TRUE(built.ok());
    ASSERT_TRUE(clock_.AwaitWaiters(1));  // asleep after the read that found nothing
    EXPECT_EQ(output->sizes(), c.batches) << c.total << " by " << c.per_read;
    std::vector<std::string> want;
    for (int i = 0; i < c.total; i++) want.push_back("e" + std::to_string(i));
    EXPECT_EQ(output->messages(), want);
    // A read that may have an effect comes after every event before it was published.
    for (int call = 0; call <= c.total; call++) {
      if (call % c.per_read == 0 || call == c.total) {
        EXPECT_EQ(input->seen_[call], static_cast<size_t>(call)) << "read " << call;
      }
    }
    EXPECT_TRUE((*built)->Close().ok());
  }
}

TEST_F(PipelineTest, PeriodicInputsWaitAfterEveryEvent) {
  auto input = std::make_shared<ScriptedInput>(Conf(1s, 5s, StreamingType::periodic),
                                               [](const Context&, int call) -> core::Result<EventPtr> {
                                                 return TextEvent("tick" + std::to_string(call));
                                               });
  auto p = Start(input);
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(SleepAfter(*input, i), 1s);
    EXPECT_EQ(output_->published(), static_cast<size_t>(i));
    clock_.Advance(1s);
  }
  EXPECT_TRUE(p->Close().ok());
  // A periodic input stops at the first read after the request, even one that gives an event.
  EXPECT_GE(output_->published(), 4u);
  EXPECT_LE(output_->published(), 5u);
}

TEST_F(PipelineTest, ReadErrorsAreLoggedAndRetried) {
  auto input =
      std::make_shared<ScriptedInput>(Conf(1s, 5s), [](const Context&, int call) -> core::Result<EventPtr> {
        if (call == 0) return core::Error("socket reset");
        if (call == 1) return TextEvent("after");
        return core::Error::NoData();
      });
  CaptureStderr();
  auto p = Start(input);
  EXPECT_EQ(SleepAfter(*input, 1), 1s);
  clock_.Advance(1s);
  EXPECT_EQ(SleepAfter(*input, 3), 1s);
  EXPECT_THAT(output_->messages(), ElementsAre("after"));
  EXPECT_TRUE(p->Close().ok());
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("test - failed to get next event in pipeline. socket reset"));
}

// An input that fails at every poll (a scrape target that refuses, for as long as its pod runs) is told once
// per cause: the count comes at most once a minute, and when a read succeeds again.
TEST_F(PipelineTest, AnInputThatFailsAtEveryPollIsToldOncePerCause) {
  const std::vector<std::string> script = {"refused", "refused", "refused", "timeout", "refused"};
  auto input = std::make_shared<ScriptedInput>(Conf(1s, 1s),
                                               [&script](const Context&, int call) -> core::Result<EventPtr> {
                                                 if (call < static_cast<int>(script.size()))
                                                   return core::Error(script[static_cast<size_t>(call)]);
                                                 if (call == static_cast<int>(script.size()))
                                                   return TextEvent("after");
                                                 return core::Error::NoData();
                                               });
  ::testing::internal::CaptureStdout();
  CaptureStderr();
  auto p = Start(input);
  for (int call = 1; call <= static_cast<int>(script.size()) + 1; call++) {
    SleepAfter(*input, call);
    clock_.Advance(30s);
  }
  SleepAfter(*input, static_cast<int>(script.size()) + 2);
  EXPECT_TRUE(p->Close().ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = GetCapturedStderr();

  EXPECT_EQ(fernwick::testing::Occurrences(err, "failed to get next event in pipeline"), 2u) << err;
  EXPECT_THAT(err, HasSubstr("ERROR "));
  EXPECT_THAT(err, HasSubstr("test - failed to get next event in pipeline. refused\n"));
  EXPECT_THAT(err, HasSubstr("test - failed to get next event in pipeline. timeout\n"));
  // The third failure is a minute after the first; the fifth a minute after the third.
  EXPECT_EQ(fernwick::testing::Occurrences(out, "failed to get next event in pipeline"), 2u) << out;
  EXPECT_THAT(out,
              HasSubstr("test - failed to get next event in pipeline. refused (2 more times in 1m0s)\n"));
  EXPECT_THAT(out, HasSubstr("test - failed to get next event in pipeline. refused (1 more time in 1m0s)\n"));
  EXPECT_THAT(out, HasSubstr("test - the input reads again after failing (3 more times in 2m30s)\n"));
  EXPECT_THAT(output_->messages(), ElementsAre("after"));
}

TEST_F(PipelineTest, AnExhaustedSourceFlushesOnceAndClosesLater) {
  auto input = std::make_shared<ScriptedInput>(
      Conf(1s, 5s),
      [](const Context&, int call) -> core::Result<EventPtr> {
        if (call == 0) return TextEvent("last");
        return core::Error::Exhausted();
      },
      &journal_);
  auto pipe = std::make_shared<TaggingPipe>("-p", &journal_);
  auto built =
      NewPipelineBuilder("test").SetInput(input).AddPipe(pipe).SetOutput(output_).WithClock(clock_).Build();
  ASSERT_TRUE(built.ok());
  auto p = std::move(*built);
  ASSERT_TRUE(Eventually([&] { return output_->final_flushes() == 1; }));
  EXPECT_EQ(input->calls(), 2);
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_EQ(input->closes(), 0);  // still open until someone closes the pipeline
  EXPECT_EQ(output_->closes(), 0);

  const int64_t running = RunningPipelines();
  EXPECT_TRUE(p->Close().ok());
  EXPECT_EQ(RunningPipelines(), running - 1);
  EXPECT_EQ(output_->final_flushes(), 1);
  EXPECT_THAT(journal_.Entries(), ElementsAre("input.initialize", "-p.initialize", "output.flush(true)",
                                              "input.close", "-p.close", "output.close"));
  EXPECT_THAT(output_->messages(), ElementsAre("last-p"));
  const core::Error again = p->Close();
  EXPECT_EQ(again.message(), "already closed");
  EXPECT_EQ(p->DrainAndClose().message(), "already closed");
  EXPECT_EQ(RunningPipelines(), running - 1);
}

// Answers "no data" until the pipeline closes, then "waiting" three times, then "no data".
ScriptedInput::Script WaitingWhileClosing(std::vector<Context>* seen) {
  return [seen, waits = 0](const Context& ctx, int) mutable -> core::Result<EventPtr> {
    if (!ctx.Closing) return core::Error::NoData();
    seen->push_back(ctx);
    if (waits++ < 3) return core::Error::Waiting();
    return core::Error::NoData();
  };
}

// Closes a pipeline whose input answers "waiting" three times once closing, stepping the clock through
// the back-off; returns the contexts of the reads made while closing.
std::vector<Context> CloseWhileInputWaits(PipelineTest& t, bool drain) {
  std::vector<Context> seen;
  auto input = std::make_shared<ScriptedInput>(Conf(1s, 5s), WaitingWhileClosing(&seen), &t.journal_);
  auto p = t.Start(input);
  EXPECT_EQ(t.SleepAfter(*input, 1), 1s);

  std::jthread closer([&] { EXPECT_TRUE((drain ? p->DrainAndClose() : p->Close()).ok()); });
  // The task wakes at once and reads with the closing flags; every "waiting" is read again after a back-off.
  EXPECT_EQ(t.SleepAfter(*input, 2), 2s);
  if (drain) {
    EXPECT_EQ(input->closes(), 0);  // nothing closed while the input still waits
  } else {
    EXPECT_TRUE(Eventually([&] { return input->closes() == 1; }));  // closed while the task still reads it
  }
  t.clock_.Advance(2s);
  EXPECT_EQ(t.SleepAfter(*input, 3), 4s);
  t.clock_.Advance(4s);
  EXPECT_EQ(t.SleepAfter(*input, 4), 5s);
  t.clock_.Advance(5s);
  closer.join();
  EXPECT_EQ(input->closes(), 1);
  return seen;
}

TEST_F(PipelineTest, DrainAndCloseReadsUntilNothingIsPendingThenCloses) {
  const std::vector<Context> seen = CloseWhileInputWaits(*this, /*drain=*/true);
  ASSERT_EQ(seen.size(), 4u);
  for (const Context& ctx : seen) {
    EXPECT_TRUE(ctx.Closing);
    EXPECT_TRUE(ctx.Draining);
    EXPECT_EQ(ctx.OutputName, "recording");
  }
  EXPECT_THAT(journal_.Entries(),
              ElementsAre("input.initialize", "output.flush(true)", "input.close", "output.close"));
}

TEST_F(PipelineTest, CloseClosesInputAtOnceAndStillReadsWhatIsPending) {
  const std::vector<Context> seen = CloseWhileInputWaits(*this, /*drain=*/false);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].Closing);
  EXPECT_FALSE(seen[0].Draining);
  EXPECT_THAT(journal_.Entries(),
              ElementsAre("input.initialize", "input.close", "output.flush(true)", "output.close"));
}

TEST_F(PipelineTest, OfTwoConcurrentClosesOneClosesAndTheOtherIsRefused) {
  auto input = std::make_shared<ScriptedInput>(Conf(1s, 5s), NoData, &journal_);
  auto p = Start(input);
  EXPECT_EQ(SleepAfter(*input, 1), 1s);
  const int64_t running = RunningPipelines();
  std::latch go(2);
  core::Error results[2];
  {
    std::jthread a([&] { go.arrive_and_wait(), results[0] = p->Close(); });
    std::jthread b([&] { go.arrive_and_wait(), results[1] = p->DrainAndClose(); });
  }
  EXPECT_NE(results[0].ok(), results[1].ok());
  const core::Error& refused = results[0].ok() ? results[1] : results[0];
  EXPECT_EQ(refused.message(), "already closed");
  EXPECT_EQ(input->closes(), 1);
  EXPECT_EQ(output_->closes(), 1);
  EXPECT_EQ(output_->final_flushes(), 1);
  EXPECT_EQ(RunningPipelines(), running - 1);
}

// Reads lines from a real pipe and blocks in poll until data or its close signal comes. Close only writes
// the eventfd; the reading task closes the descriptor and records that it was the one to do it.
class PipeFdInput : public Input {
 public:
  explicit PipeFdInput(bool blocking = false) : blocking_(blocking) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
  }
  ~PipeFdInput() override {
    if (read_fd_ >= 0) ::close(read_fd_);
    ::close(write_fd_);
    ::close(wake_fd_);
  }
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    PipelineConfiguration conf = Conf(1s, 1s);
    conf.Blocking = blocking_;
    return std::make_shared<const PipelineConfiguration>(conf);
  }
  std::string_view Name() const override { return "pipe-fd"; }
  core::Result<EventPtr> Next(const Context&) override {
    if (read_fd_ < 0) return core::Error::Exhausted();
    in_next_ = true;
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    in_next_ = false;
    if (fds[1].revents & POLLIN) {
      ::close(read_fd_);  // released by the task that reads
      read_fd_ = -1;
      released_by_ = std::this_thread::get_id();
      return core::Error::Exhausted();
    }
    char buf[64];
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    return TextEvent(std::string(buf, n > 0 ? n : 0));
  }
  core::Error Close() override {
    closed_while_reading_ = in_next_.load();
    const uint64_t one = 1;
    EXPECT_EQ(::write(wake_fd_, &one, sizeof one), 8);
    return {};
  }
  void Feed(std::string_view s) {
    EXPECT_EQ(::write(write_fd_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

  std::atomic<bool> in_next_{false};
  std::atomic<bool> closed_while_reading_{false};
  std::thread::id released_by_;

 private:
  const bool blocking_;
  int read_fd_ = -1, write_fd_ = -1, wake_fd_ = -1;
};

TEST_F(PipelineTest, CloseReachesAnInputBlockedInNextAndTheReaderReleasesItsDescriptor) {
  auto input = std::make_shared<PipeFdInput>();
  auto p = Start(input);
  input->Feed("line");
  ASSERT_TRUE(Eventually([&] { return output_->published() == 1; }));
  ASSERT_TRUE(Eventually([&] { return input->in_next_.load(); }));
  // The task is blocked in Next with no timeout: only Close, called while it reads, can end it.
  EXPECT_TRUE(p->Close().ok());
  EXPECT_TRUE(input->closed_while_reading_);
  EXPECT_NE(input->released_by_, std::thread::id());
  EXPECT_NE(input->released_by_, std::this_thread::get_id());
  EXPECT_THAT(output_->messages(), ElementsAre("line"));
}

core::Result<EventPtr> OneEventThenExhausted(const Context&, int call) {
  if (call == 0) return TextEvent("");
  return core::Error::Exhausted();
}

// Counts what it is given; calls `on_publish` (when set) with the message first.
class CountingOutput : public Output {
 public:
  explicit CountingOutput(std::function<void(std::string_view)> on_publish = nullptr)
      : on_publish_(std::move(on_publish)) {}
  void Flush(bool) override {}
  core::Error Initialize(const Context&) override { return {}; }
  std::string_view Name() const override { return "counting"; }
  void Publish(const Context&, EventPtr event) override {
    if (on_publish_) on_publish_(event->Message.view());
    count_++;
  }
  int64_t count() const { return count_.load(); }

 private:
  std::function<void(std::string_view)> on_publish_;
  std::atomic<int64_t> count_{0};
};

std::unique_ptr<Pipeline> BuildOnThePool(std::shared_ptr<Input> input, std::shared_ptr<Output> output) {
  auto built = NewPipelineBuilder("p").SetInput(std::move(input)).SetOutput(std::move(output)).Build();
  EXPECT_TRUE(built.ok());
  return built.ok() ? std::move(*built) : nullptr;
}

TEST(PipelinePoolTest, ManyPipelinesShareTheThreadsOfThePoolAndCloseTogether) {
  PoolSize two(2);
  // The pool is made now, and workers an earlier size left over have ended, before the count.
  ASSERT_TRUE(Eventually([] { return PipelineThreads() == 2; }));
  auto output = std::make_shared<CountingOutput>();
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  const int64_t tasks = core::Task::Running();
  for (int i = 0; i < 300; i++) {
    // Each pipeline wakes every few milliseconds and answers "waiting" for a while when asked to drain.
    auto input = std::make_shared<ScriptedInput>(
        Conf(1ms, 4ms), [waits = 0](const Context& ctx, int call) mutable -> core::Result<EventPtr> {
          if (call < 20) return TextEvent("e");
          if (ctx.Draining && waits++ < 3) return core::Error::Waiting();
          return core::Error::NoData();
        });
    pipelines.push_back(BuildOnThePool(input, output));
  }
  EXPECT_TRUE(Eventually([&] { return output->count() == 300 * 20; }));
  EXPECT_EQ(PipelineThreads(), 2u);
  EXPECT_LE(core::Task::Running(), tasks + 1) << "no thread per pipeline (one more: the clock's timer)";

  // Closed all at once from many threads, half of them draining, none waits forever for the pool.
  std::vector<std::jthread> closers;
  for (int t = 0; t < 10; t++) {
    closers.emplace_back([&, t] {
      for (int i = t; i < 300; i += 10) EXPECT_TRUE((i % 2 ? pipelines[i]->DrainAndClose() : pipelines[i]->Close()).ok());
    });
  }
  closers.clear();
  EXPECT_EQ(output->count(), 300 * 20);
}

TEST(PipelinePoolTest, APipelineThatNeverRunsDryLetsTheOthersHaveTheirTurn) {
  PoolSize one(1);
  std::shared_ptr<ScriptedInput> endless;
  endless = std::make_shared<ScriptedInput>(Conf(1s, 1s), [&endless](const Context&, int) -> core::Result<EventPtr> {
    if (endless->closes() > 0) return core::Error::Exhausted();
    return TextEvent("more");
  });
  auto busy_output = std::make_shared<CountingOutput>();
  auto busy = BuildOnThePool(endless, busy_output);
  ASSERT_TRUE(Eventually([&] { return busy_output->count() > 10 * 256; }));
  EXPECT_EQ(endless->yields(), 0) << "alone, it keeps what it read ahead for its next turn";

  auto output = std::make_shared<RecordingOutput>();
  auto other = BuildOnThePool(std::make_shared<ScriptedInput>(Conf(1s, 1s), OneEventThenExhausted), output);
  EXPECT_TRUE(Eventually([&] { return output->final_flushes() == 1; }));
  EXPECT_THAT(output->messages(), ElementsAre(""));
  EXPECT_GE(endless->yields(), 1) << "the other pipeline's turn came while it waited";
  EXPECT_TRUE(busy->Close().ok());
  EXPECT_TRUE(other->Close().ok());
}

TEST(PipelinePoolTest, PipelinesOfLongLinesTakeTurnsAfterAMegabyteEach) {
  PoolSize one(1);
  // Two inputs that never run dry, of 64 KiB lines: each turn ends after 16 of them, not after 256.
  std::mutex mu;
  std::vector<char> order;  // the first letter of each line published, in order
  auto output = std::make_shared<CountingOutput>([&](std::string_view line) {
    std::lock_guard lock(mu);
    order.push_back(line[0]);
  });
  std::vector<std::shared_ptr<ScriptedInput>> inputs;
  inputs.reserve(2);  // each script holds its own element
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  for (const char letter : {'a', 'b'}) {
    std::shared_ptr<ScriptedInput>& input = inputs.emplace_back();
    input = std::make_shared<ScriptedInput>(Conf(1s, 1s),
                                            [&input, letter](const Context&, int) -> core::Result<EventPtr> {
                                              if (input->closes() > 0) return core::Error::Exhausted();
                                              return TextEvent(std::string(64 << 10, letter));
                                            });
    pipelines.push_back(BuildOnThePool(input, output));
  }
  // Both take turns from the first line of the pipeline that started second until the first is closed:
  // after that the other runs alone. So the lines that count are those published before the closing, and
  // 500 of them are enough.
  std::vector<char> both_ran;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    if (order.empty()) return false;
    const auto second = std::find(order.begin(), order.end(), order[0] == 'a' ? 'b' : 'a');
    if (order.end() - second <= 500) return false;
    both_ran.assign(second, order.end());
    return true;
  }));
  for (auto& p : pipelines) EXPECT_TRUE(p->Close().ok());
  size_t longest = 0;
  for (size_t i = 0, run = 0; i < both_ran.size(); i++) {
    run = i > 0 && both_ran[i] == both_ran[i - 1] ? run + 1 : 1;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 32u) << "the lines of one turn";
}

TEST(PipelinePoolTest, CloseStopsAPipelineThatNeverRunsDryAtTheEndOfATurn) {
  PoolSize one(1);
  std::atomic<bool> give_up{false};
  // Reads on until the pipeline says it is closing, as a file input does: closing the input stops nothing.
  auto endless =
      std::make_shared<ScriptedInput>(Conf(1s, 1s), [&](const Context& ctx, int) -> core::Result<EventPtr> {
        if (give_up) return core::Error::Exhausted();
        if (ctx.Closing && !ctx.Draining) return core::Error::NoData();
        return TextEvent("more");
      });
  auto output = std::make_shared<CountingOutput>();
  auto p = BuildOnThePool(endless, output);
  ASSERT_TRUE(Eventually([&] { return output->count() > 1000; }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(p->Close().ok());
    closed = true;
  });
  const bool in_time = Eventually([&] { return closed.load(); });
  give_up = true;  // ends a pipeline that missed the request, and so the test
  closer.join();
  EXPECT_TRUE(in_time) << "the request is taken at the end of a turn";
}

TEST(PipelinePoolTest, APipelineClosedFromAPoolThreadDrainsWhileThatThreadWaits) {
  // One pool thread. The first pipeline's output drains the second pipeline, which needs the pool (and
  // its alarm) for the reads that answer "waiting" before it can end.
  PoolSize one(1);
  std::vector<Context> seen;
  auto drained_input = std::make_shared<ScriptedInput>(Conf(1ms, 1ms), WaitingWhileClosing(&seen));
  auto drained = BuildOnThePool(drained_input, std::make_shared<RecordingOutput>());
  ASSERT_TRUE(Eventually([&] { return drained_input->calls() > 0; }));

  std::atomic<bool> closed{false};
  auto closing_output = std::make_shared<CountingOutput>([&](std::string_view) {
    EXPECT_TRUE(drained->DrainAndClose().ok());
    closed = true;
  });
  auto closer = BuildOnThePool(std::make_shared<ScriptedInput>(Conf(1s, 1s), OneEventThenExhausted), closing_output);
  EXPECT_TRUE(Eventually([&] { return closed.load(); }));
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(drained_input->closes(), 1);
  EXPECT_TRUE(closer->Close().ok());
  EXPECT_TRUE(Eventually([] { return PipelineThreads() == 1; })) << "the stand-in thread ends";
}

TEST(PipelinePoolTest, ABlockingInputKeepsAThreadOfItsOwn) {
  PoolSize one(1);
  auto blocked = std::make_shared<PipeFdInput>(/*blocking=*/true);
  auto blocked_output = std::make_shared<RecordingOutput>();
  auto p = BuildOnThePool(blocked, blocked_output);
  ASSERT_TRUE(Eventually([&] { return blocked->in_next_.load(); }));

  // The one pool thread is free for the others while the blocking input waits in Next.
  auto output = std::make_shared<RecordingOutput>();
  auto other = BuildOnThePool(std::make_shared<ScriptedInput>(Conf(1s, 1s), OneEventThenExhausted), output);
  EXPECT_TRUE(Eventually([&] { return output->final_flushes() == 1; }));
  blocked->Feed("line");
  EXPECT_TRUE(Eventually([&] { return blocked_output->published() == 1; }));
  // Back in Next, blocked again: the line was published before its thread got there.
  ASSERT_TRUE(Eventually([&] { return blocked->in_next_.load(); }));
  EXPECT_TRUE(p->Close().ok());
  EXPECT_TRUE(blocked->closed_while_reading_);
  EXPECT_TRUE(other->Close().ok());
}

TEST_F(PipelineTest, AWakerCutsASleepShortAndTheWaitsGoOnAsAfterAnySleep) {
  auto waker = std::make_shared<InputWaker>();
  PipelineConfiguration conf = Conf(1s, 5s);
  conf.Waker = waker;
  std::atomic<bool> data{false};
  auto input =
      std::make_shared<ScriptedInput>(conf, [&](const Context&, int call) -> core::Result<EventPtr> {
        if (call == 3) waker->Ring();  // written again while it is read
        if (data.exchange(false)) return TextEvent("new");
        return core::Error::NoData();
      });
  auto p = Start(input);
  EXPECT_EQ(SleepAfter(*input, 1), 1s);
  // Rung while it sleeps: it reads at once, with no time passing; an empty read doubles the wait.
  waker->Ring();
  EXPECT_EQ(SleepAfter(*input, 2), 2s);
  // Read at once again; the event resets the wait; rung during the next read, it reads once more before
  // it sleeps.
  data = true;
  waker->Ring();
  EXPECT_EQ(SleepAfter(*input, 5), 2s);
  EXPECT_EQ(input->calls(), 5);
  EXPECT_THAT(output_->messages(), ElementsAre("new"));
  EXPECT_TRUE(p->Close().ok());
  waker->Ring();  // nobody listens any more
}

TEST_F(PipelineTest, PollsOfASettledInputDoNotReadButTheWaitsGoOnAsIfTheyHad) {
  auto waker = std::make_shared<InputWaker>();
  PipelineConfiguration conf = Conf(1s, 8s);
  conf.Waker = waker;
  std::atomic<bool> data{false};
  auto input = std::make_shared<ScriptedInput>(conf, [&](const Context&, int) -> core::Result<EventPtr> {
    const uint64_t seen = waker->Rings();
    if (data.exchange(false)) return TextEvent("new");
    waker->Settle(seen);
    return core::Error::NoData();
  });
  auto p = Start(input);
  // The polls after 1, 2 and 4 seconds would not read: the sleep goes on to the one after the longest wait.
  EXPECT_EQ(SleepAfter(*input, 1), 1s + 2s + 4s + 8s);
  clock_.Advance(15s);
  EXPECT_EQ(SleepAfter(*input, 2), 8s);
  // A ring unsettles: the next read comes at once, and after its event the polls read until it settles.
  data = true;
  waker->Ring();
  EXPECT_EQ(SleepAfter(*input, 4), 1s + 2s + 4s + 8s);
  EXPECT_EQ(input->calls(), 4);
  // Unsettled without a ring after 2.5 s: the polls after 1 s was skipped, the one after the next 2 s reads,
  // and the waits go on from there.
  clock_.Advance(2500ms);
  waker->Unsettle();
  EXPECT_TRUE(clock_.AwaitDeadline(clock_.Now() + 500ms));
  EXPECT_EQ(input->calls(), 4);
  clock_.Advance(500ms);
  EXPECT_EQ(SleepAfter(*input, 5), 4s + 8s);
  EXPECT_THAT(output_->messages(), ElementsAre("new"));
  EXPECT_TRUE(p->Close().ok());
}

TEST_F(PipelineTest, DestroyingARunningPipelineClosesIt) {
  auto input = std::make_shared<ScriptedInput>(Conf(1s, 5s), NoData, &journal_);
  auto p = Start(input);
  EXPECT_EQ(SleepAfter(*input, 1), 1s);
  p.reset();
  EXPECT_EQ(input->closes(), 1);
  EXPECT_EQ(output_->closes(), 1);
}

// A pipe builder that hands out pipes of one name, or fails.
class NamedPipeBuilder : public PipeBuilder {
 public:
  NamedPipeBuilder(std::string name, CallLog* journal, bool fail = false)
      : name_(name), journal_(journal), fail_(fail) {}
  core::Result<std::shared_ptr<Pipe>> Build() override {
    if (fail_) return core::Error("no pipe for you");
    builds_++;
    return std::shared_ptr<Pipe>(std::make_shared<TaggingPipe>(name_, journal_));
  }
  int builds_ = 0;

 private:
  std::string name_;
  CallLog* journal_;
  bool fail_;
};

TEST_F(PipelineTest, PipesRunByOrderThenInsertionAndBuildersStayUnchanged) {
  auto base = NewPipelineBuilder("ordered")
                  .SetOutput(output_)
                  .WithClock(clock_)
                  .AddPipeWithOrder(std::make_shared<TaggingPipe>("[100]"), 100)
                  .AddPipe(std::make_shared<TaggingPipe>("[0a]"))
                  .AddPipeBuilderWithOrder(std::make_shared<NamedPipeBuilder>("[-5]", nullptr), -5)
                  .AddPipeBuilder(std::make_shared<NamedPipeBuilder>("[0b]", nullptr));
  const auto with_x = base.AddPipeWithOrder(std::make_shared<TaggingPipe>("[x]"), 0);
  const auto with_y = base.AddPipeWithOrder(std::make_shared<TaggingPipe>("[y]"), 0);

  for (const auto& [builder, want] : std::vector<std::pair<PipelineBuilder, std::string>>{
           {base, "[-5][0a][0b][100]"}, {with_x, "[-5][0a][0b][x][100]"}, {with_y, "[-5][0a][0b][y][100]"}}) {
    output_ = std::make_shared<RecordingOutput>();
    auto built = builder.SetOutput(output_)
                     .SetInput(std::make_shared<ScriptedInput>(Conf(1s, 1s), OneEventThenExhausted))
                     .Build();
    ASSERT_TRUE(built.ok());
    ASSERT_TRUE(Eventually([&] { return output_->final_flushes() == 1; }));
    EXPECT_THAT(output_->messages(), ElementsAre(want));
    EXPECT_TRUE((*built)->Close().ok());
  }
}

TEST_F(PipelineTest, BuilderQueries) {
  const auto b = NewPipelineBuilder("q");
  EXPECT_EQ(b.GetOutputName(), "");
  EXPECT_FALSE(b.IsOutputDevNull());
  EXPECT_EQ(b.SetOutput(output_).GetOutputName(), "recording");
  const auto devnull = b.SetOutput(std::make_shared<RecordingOutput>("devnull"));
  EXPECT_TRUE(devnull.IsOutputDevNull());
  // SetOutput replaces; Rename keeps the slots.
  EXPECT_EQ(devnull.SetOutput(output_).Rename("r").GetOutputName(), "recording");
  EXPECT_EQ(devnull.Rename("r").name(), "r");
  EXPECT_EQ(devnull.name(), "q");
}

TEST_F(PipelineTest, AFailedBuildClosesWhatItInitializedNewestFirst) {
  auto input = std::make_shared<ScriptedInput>(Conf(1s, 1s), NoData, &journal_);
  auto builder = NewPipelineBuilder("failing")
                     .SetInput(input)
                     .SetOutput(output_)
                     .AddPipeWithOrder(std::make_shared<TaggingPipe>("a", &journal_), -1)
                     .AddPipe(std::make_shared<TaggingPipe>("b", &journal_));
  const int64_t running = RunningPipelines();

  auto r =
      builder.AddPipeBuilderWithOrder(std::make_shared<NamedPipeBuilder>("c", &journal_, true), 5).Build();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no pipe for you");
  EXPECT_THAT(journal_.Entries(), ElementsAre("input.initialize", "a.initialize", "b.initialize", "b.close",
                                              "a.close", "input.close"));

  CallLog second;
  auto input2 = std::make_shared<ScriptedInput>(Conf(1s, 1s), NoData, &second);
  r = NewPipelineBuilder("failing")
          .SetInput(input2)
          .SetOutput(output_)
          .AddPipe(std::make_shared<TaggingPipe>("a", &second))
          .AddPipe(std::make_shared<TaggingPipe>("b", &second, /*fail_initialize=*/true))
          .Build();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "b cannot start");
  EXPECT_THAT(second.Entries(),
              ElementsAre("input.initialize", "a.initialize", "b.initialize", "a.close", "input.close"));
  EXPECT_EQ(RunningPipelines(), running);
  EXPECT_EQ(output_->initializes(), 0);
}

TEST_F(PipelineTest, PipeStreamPassesSourceErrorsOnWithoutProcessing) {
  struct Counting : PipeProcessor {
    std::string_view Name() const override { return "counting"; }
    void Process(Event& e) override {
      calls++;
      e.Message.mutable_string() += "!";
    }
    int calls = 0;
  };
  struct Answer : Source {
    core::Result<EventPtr> next = core::Error::NoData();
    core::Result<EventPtr> Next(const Context&) override { return std::move(next); }
  };
  auto processor = std::make_shared<Counting>();
  auto pipe = NewPipeFromProcessor(processor);
  EXPECT_EQ(pipe->Name(), "counting");
  Answer source;
  for (core::Error err :
       {core::Error::NoData(), core::Error::Waiting(), core::Error::Exhausted(), core::Error("x")}) {
    source.next = err;
    auto r = pipe->Next(BackgroundCtx(), source);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), err.kind());
  }
  EXPECT_EQ(processor->calls, 0);
  source.next = TextEvent("e");
  auto r = pipe->Next(BackgroundCtx(), source);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Message.view(), "e!");
}

TEST(PipelineContractTest, ProgrammingErrorsStopTheProcess) {
  auto input = std::make_shared<ScriptedInput>(Conf(1s, 1s), NoData);
  auto output = std::make_shared<RecordingOutput>();
  EXPECT_EXIT(NewPipelineBuilder("x").SetInput(input).SetInput(input), ::testing::ExitedWithCode(2),
              "true expected");
  EXPECT_EXIT((void)NewPipelineBuilder("x").SetOutput(output).Build(), ::testing::ExitedWithCode(2),
              "true expected");
  EXPECT_EXIT((void)NewPipelineBuilder("x").SetInput(input).Build(), ::testing::ExitedWithCode(2),
              "true expected");
  auto odd = std::make_shared<ScriptedInput>(Conf(1s, 1s, static_cast<StreamingType>(2)), NoData);
  EXPECT_EXIT((void)NewPipelineBuilder("x").SetInput(odd).SetOutput(output).Build(),
              ::testing::ExitedWithCode(2), "true expected");
}

}  // namespace
}  // namespace fernwick::pipeline
