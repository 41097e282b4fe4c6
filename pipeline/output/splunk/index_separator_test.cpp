/*
 * Drives the index separator against a fake HEC endpoint and a hand-set clock, checking which
 * writer each event goes through, when writers are made and closed, and that one stuck index
 * leaves the others running. A test calls Start, publishes through the fixture, makes batches
 * leave by Flush, Close or a clock tick, then reads back the received posts and events. Time moves
 * only through clock_.Set, so tests wait for the workers and the cleaner to reach their expected
 * deadlines before the next move.
 */
#include "pipeline/output/splunk/index_separator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/metrics/metrics.h"
#include "testing/splunk_kit.h"
#include "pipeline/output/splunk/writer.h"

namespace fernwick::pipeline::output::splunk {
namespace {

using testing::FakeHec;
using testing::HecEvent;

// Writers made on demand: (samples recorded, sum of the counts recorded).
std::pair<int64_t, int64_t> Made() {
  // Acquire records the size of the writer map after each writer it makes, while the constructor
  // records nothing. The metric is looked up by name and outlives a test, so tests compare
  // readings taken before and after.
  auto r = core::metrics::GetRate("splunk_index_separator_outputs_counter")->Get();
  return r ? std::pair{r->Count, r->Sum} : std::pair<int64_t, int64_t>{0, 0};
}

class SeparatorTest : public ::testing::Test {
 protected:
  ~SeparatorTest() override {
    // Close waits for each writer's final post, so a post still held by the endpoint would hang
    // the teardown. After a test's own Close, the second one returns early.
    hec_.Release();
    if (separator_) (void)separator_->Close();
  }
  // The default clean period is zero, which starts no cleaner task; then only the writers' workers
  // wait on the clock.
  void Start(std::string default_index, std::string metrics_index, core::Duration clean_period = {}) {
    WriterSettings s = SettingsFor(hec_, clock_, testing::kHecToken);
    s.sendFrequency = 1000s;  // batches leave on flush, close or size only
    s.id = "split ";
    s.defaultIndex = std::move(default_index);
    s.defaultMetricsIndex = std::move(metrics_index);
    separator_ = NewSplunkIndexSeparator(s, clean_period).value();
    ASSERT_EQ(separator_->Name(), "splunk-index-split");
    start_ = clock_.Now();
  }
  void Publish(EventPtr e) { separator_->Publish({}, std::move(e)); }
  EventPtr Metric() { return NewMetricsEvent(clock_.Now(), {}, nullptr, EventFields(), {{"cpu", 0.5}}); }
  // A line and a metric sample, both without index, flushed and delivered.
  void SendLineAndMetric() {
    Publish(PlainLine("line"));
    Publish(Metric());
    separator_->Flush(false);
    ASSERT_TRUE(hec_.WaitForEvents(2));
  }
  std::vector<std::pair<int, std::string>> PostAndIndex() {
    std::vector<std::pair<int, std::string>> out;
    for (const HecEvent& e : hec_.events()) out.emplace_back(e.post, e.index);
    return out;
  }

  FakeHec hec_{{.token = testing::kHecToken}};
  core::ManualClock clock_;
  core::Time start_;
  // Declared last so that it is destroyed first: its tasks use the clock and the endpoint above.
  std::shared_ptr<Output> separator_;
};

TEST_F(SeparatorTest, EventsWithoutIndexGoToTheDefaultOrMetricsWriter) {
  const auto before = Made();
  Start("main", "metrics");
  ASSERT_NO_FATAL_FAILURE(SendLineAndMetric());
  std::vector<HecEvent> got = hec_.events();
  // The two writers post independently, so the order of arrival is open; sorting by index makes
  // the checks below stable.
  std::sort(got.begin(), got.end(), [](const HecEvent& a, const HecEvent& b) { return a.index < b.index; });
  EXPECT_EQ(got[0].index, "main");
  EXPECT_EQ(got[1].index, "metrics");
  EXPECT_EQ(got[1].event, "metric");
  EXPECT_NE(got[0].post, got[1].post) << "one writer per index";
  EXPECT_EQ(Made(), before) << "both writers exist from the start";
}

TEST_F(SeparatorTest, AMetricsIndexEqualToTheDefaultIndexSharesItsWriter) {
  Start("main", "main");
  ASSERT_NO_FATAL_FAILURE(SendLineAndMetric());
  // Both events carry post number 1: one writer put them into one batch.
  EXPECT_EQ(PostAndIndex(), (std::vector<std::pair<int, std::string>>{{1, "main"}, {1, "main"}}));
  ASSERT_TRUE(separator_->Close().ok());
  EXPECT_EQ(hec_.posts(), 1);
}

TEST_F(SeparatorTest, WritersAreMadeOnFirstUseOncePerIndex) {
  Start("", "");
  const auto before = Made();
  Publish(PlainLine("a1", {.Index = "a"}));
  Publish(PlainLine("b1", {.Index = "b"}));
  Publish(PlainLine("a2", {.Index = "a"}));
  // Several threads may miss "c" under the reader lock, but Acquire looks again under the writer
  // lock, so one of them makes the writer and the rest find it.
  std::vector<std::thread> racers;
  for (int i = 0; i < 4; i++) racers.emplace_back([&] { Publish(PlainLine("c", {.Index = "c"})); });
  for (std::thread& t : racers) t.join();
  Publish(PlainLine("no index"));
  separator_->Flush(false);
  ASSERT_TRUE(hec_.WaitForEvents(8));
  const auto after = Made();
  EXPECT_EQ(after.first - before.first, 3) << "a, b and c; the empty index had its writer from the start";
  // The map already holds the empty index, so making a records 2, b records 3 and c records 4.
  EXPECT_EQ(after.second - before.second, 2 + 3 + 4) << "the number of writers after each one was made";
  EXPECT_EQ(hec_.posts(), 4);
}

TEST_F(SeparatorTest, IdleWritersAreClosedOnceTheirEventsAreSentAndMadeAgainWhenNeeded) {
  Start("", "", 150s);
  Publish(PlainLine("a", {.Index = "a"}));
  Publish(PlainLine("kept", {}));
  ASSERT_TRUE(WaitsFor(clock_, start_ + 150s));
  ASSERT_TRUE(Eventually([&] { return clock_.Deadlines().count(start_ + 1000s) == 2; }))
      << "both workers run and wait for their first tick";
  // Both writers have now been idle for exactly the clean period, which is long enough to be
  // cleaned. The writer of a stays because it still holds its event, the other one because of its
  // empty index.
  clock_.Set(start_ + 150s);
  ASSERT_TRUE(WaitsFor(clock_, start_ + 300s)) << "the cleaner is done with its first round";
  EXPECT_EQ(hec_.event_count(), 0u) << "a writer that holds an event is not closed";

  // A tick once the batches are older than the send frequency posts both; the next round closes the idle
  // writer of a.
  clock_.Set(start_ + 1001s);
  ASSERT_TRUE(hec_.WaitForEvents(2));
  ASSERT_TRUE(Eventually([&] { return clock_.Deadlines().count(start_ + 2000s) == 2; }))
      << "both workers are done with their posts";
  const auto before = Made();
  // At 1001 s the cleaner moved its deadline in steps of 150 s past the clock, to 1050 s. This
  // round finds a unused for 1050 s with its batch sent, closes it, and then waits for 1200 s.
  clock_.Set(start_ + 1050s);
  ASSERT_TRUE(WaitsFor(clock_, start_ + 1200s));
  Publish(PlainLine("a again", {.Index = "a"}));
  EXPECT_EQ(Made().first - before.first, 1);
  ASSERT_TRUE(separator_->Close().ok());
  EXPECT_EQ(hec_.event_count(), 3u) << "the writer under the empty index is never cleaned, only closed";
}

// Closing a writer that is still trying to post its batch would give the batch up: its events would be
// sent again only after a restart, and everything read after them again with them.
TEST_F(SeparatorTest, AWriterRetryingItsBatchIsNotCleaned) {
  Start("", "", 10s);
  AckLog acks;
  // The first three posts are refused, so the batch needs a fourth.
  hec_.Busy(3);
  Publish(Line("retried", acks, "s", 1, {.Index = "b"}));
  separator_->Flush(false);
  ASSERT_TRUE(hec_.WaitForPosts(1));
  ASSERT_TRUE(Eventually([&] { return clock_.Deadlines().count(start_ + 1000s) == 2; }))
      << "the failed batch waits for its writer's next tick";
  // Twice the clean period has passed since b was last used, so only the unsent batch keeps its
  // writer open.
  clock_.Set(start_ + 20s);
  ASSERT_TRUE(WaitsFor(clock_, start_ + 30s)) << "the cleaner is done with its round";
  EXPECT_EQ(hec_.posts(), 1) << "no final post of a closing writer";

  // Ticks at 1000, 2000 and 3000 s bring posts 2, 3 and 4. The cleaner's deadlines fall 10 s after
  // each tick, so the count of 2 is the workers of b and of the empty index.
  for (int post = 2; post <= 4; post++) {
    const core::Time tick = start_ + (post - 1) * 1000s;
    ASSERT_TRUE(Eventually([&] { return clock_.Deadlines().count(tick) == 2; }));
    clock_.Set(tick);
    ASSERT_TRUE(hec_.WaitForPosts(post));
  }
  ASSERT_TRUE(hec_.WaitForEvents(1));
  EXPECT_EQ(hec_.events()[0].index, "b");
  ASSERT_TRUE(Eventually([&] { return acks.size() == 1; }));
}

TEST_F(SeparatorTest, APublisherBlockedOnOneIndexHoldsUpNoOtherIndex) {
  Start("", "", 150s);
  hec_.Hold();
  Publish(PlainLine("first", {.Index = "slow"}));
  separator_->Flush(false);  // the slow writer's worker is now stuck in its post
  ASSERT_TRUE(hec_.WaitForPosts(1));
  // With the worker stuck nothing drains the queue, so these events fill it and the next publish
  // has to block.
  for (size_t i = 0; i < kQueueCapacity; i++) Publish(PlainLine("queued", {.Index = "slow"}));
  std::atomic<bool> blocked_returned{false};
  std::thread blocked([&] {
    Publish(PlainLine("late", {.Index = "slow"}));
    blocked_returned = true;
  });
  std::atomic<bool> other_returned{false};
  std::thread other([&] {
    Publish(PlainLine("elsewhere", {.Index = "fast"}));  // makes a writer: needs the lock for a moment
    other_returned = true;
  });
  // EXPECT and not ASSERT: returning here would destroy threads that are not joined, which ends
  // the process.
  EXPECT_TRUE(Eventually([&] { return other_returned.load(); }));
  EXPECT_FALSE(blocked_returned);
  hec_.Release();
  blocked.join();
  other.join();
  ASSERT_TRUE(separator_->Close().ok());
  // The 3 are "first", "late" and "elsewhere".
  EXPECT_EQ(hec_.event_count(), kQueueCapacity + 3);
}

TEST_F(SeparatorTest, CloseSendsWhatEveryWriterHolds) {
  Start("main", "");
  Publish(PlainLine("x", {.Index = "x"}));
  Publish(PlainLine("y", {.Index = "y"}));
  Publish(PlainLine("m"));
  ASSERT_TRUE(separator_->Close().ok());
  EXPECT_EQ(hec_.event_count(), 3u);
  EXPECT_EQ(hec_.posts(), 3);
  // Close emptied the map, so Acquire finds no writer and makes none. Nothing is queued, and the
  // count can be read at once.
  Publish(PlainLine("after"));
  EXPECT_EQ(hec_.event_count(), 3u) << "a closed separator sends nothing more";
}

}  // namespace
}  // namespace fernwick::pipeline::output::splunk
