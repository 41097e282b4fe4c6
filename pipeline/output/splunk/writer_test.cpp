/*
 * Drives a Splunk writer against a fake collector, with a manual clock in place of real time, so a
 * tick, a retry or an acknowledgement timeout happens only when a test moves the clock. Events go
 * in through Publish or PublishAll, the writer's worker batches and posts them, and the tests
 * compare what the collector received with the acknowledgements logged in acks_. The worker runs
 * on its own thread, so a test first waits until a post has arrived or a deadline is registered on
 * the clock, and only then moves time or checks that something has not happened.
 */
#include "pipeline/output/splunk/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/http/gzip.h"
#include "testing/splunk_kit.h"

namespace fernwick::pipeline::output::splunk {
namespace {

using testing::FakeHec;
using testing::HecEvent;

// Holds one collector, clock and acknowledgement log for a whole test, while the writer may be
// replaced by another Start. Post and event numbers therefore keep counting across the writers of
// a test.
class WriterTest : public ::testing::Test {
 protected:
  explicit WriterTest(FakeHec::Options options = {.token = testing::kHecToken}) : hec_(std::move(options)) {}
  // Stops the worker while the collector and the clock still exist. A test that has already closed
  // its writer is unaffected, because a second Close returns at once.
  ~WriterTest() override {
    if (writer_) (void)writer_->Close();
  }

  WriterSettings Settings() { return SettingsFor(hec_, clock_, testing::kHecToken); }
  void Start(WriterSettings settings) {
    writer_ = NewSplunkPipelineOutput(std::move(settings));
    ASSERT_TRUE(writer_->Initialize({}).ok());
    // The worker reads the clock on its own thread for its first tick, so start_ equals the
    // worker's starting time only if nobody moves the clock until the worker is seen posting or
    // waiting.
    start_ = clock_.Now();
  }
  void Publish(EventPtr e) { writer_->Publish({}, std::move(e)); }
  // The events of each post the collector took, by post number.
  std::map<int, std::vector<std::string>> ByPost() {
    // A post from which the collector took nothing has no entry, so the keys can have gaps: {{2,
    // {"b"}}} means that post 1 delivered no event.
    std::map<int, std::vector<std::string>> out;
    for (const HecEvent& e : hec_.events()) out[e.post].push_back(e.event);
    return out;
  }
  // Moves the clock to the writer's next tick and waits until the worker has taken it.
  void NextTick() {
    // A deadline exists only while a task waits on the clock. While the worker is inside a post
    // there is none, so this also waits for the post to fail and the wait for the next try to
    // begin.
    ASSERT_TRUE(Eventually([&] { return !clock_.Deadlines().empty(); }));
    core::Time tick = *clock_.Deadlines().begin();
    clock_.Set(tick);
  }

  // The writer must be declared after the collector, the clock and the log: members are destroyed
  // in reverse order, so it goes before the things its worker uses.
  FakeHec hec_;
  core::ManualClock clock_;
  core::Time start_;
  AckLog acks_;
  std::shared_ptr<Output> writer_;
};

TEST_F(WriterTest, PostsEveryCountOfMessagesAndAcknowledgesEachStreamWithItsLatestEvent) {
  WriterSettings s = Settings();
  // The third message posts the batch by itself, without a flush or a tick. The batch holds
  // origins a and b, and the acknowledgement of a's event 2 absorbs that of event 1, so three
  // events yield two log entries.
  s.sendEvents = 3;
  Start(s);
  Publish(Line("a1", acks_, "a", 1));
  Publish(Line("b1", acks_, "b", 1));
  Publish(Line("a2", acks_, "a", 2));
  ASSERT_TRUE(hec_.WaitForEvents(3));
  ASSERT_TRUE(Eventually([&] { return acks_.size() == 2; }));
  EXPECT_THAT(acks_.acked(), ::testing::UnorderedElementsAre(AckLog::Entry{"a", 2}, AckLog::Entry{"b", 1}));

  // A blank line is acknowledged with the next finished batch, not before.
  hec_.Hold();
  // A blank line makes no message, so it does not count towards sendEvents, but its
  // acknowledgement joins the batch that c1 opens.
  Publish(Line(" \n", acks_, "a", 3));
  Publish(Line("c1", acks_, "c", 1));
  writer_->Flush(false);
  ASSERT_TRUE(hec_.WaitForPosts(2));
  EXPECT_EQ(acks_.size(), 2u) << "nothing is acknowledged while the collector has not answered";
  hec_.Release();
  ASSERT_TRUE(Eventually([&] { return acks_.size() == 4; }));
  EXPECT_THAT(acks_.acked(), ::testing::Contains(AckLog::Entry{"a", 3}));
  EXPECT_EQ(ByPost(), (std::map<int, std::vector<std::string>>{{1, {"a1", "b1", "a2"}}, {2, {"c1"}}}));

  // A flush of an empty batch posts nothing, yet acknowledges the blank lines since the last batch.
  Publish(Line("", acks_, "d", 1));
  writer_->Flush(false);
  ASSERT_TRUE(Eventually([&] { return acks_.size() == 5; }));
  EXPECT_EQ(hec_.posts(), 2);
}

// The clock stands still and nothing flushes, so a post can come only from the size limit. Lines
// left over in an unfinished batch are not posted before the checks.
TEST_F(WriterTest, PostsOnceTheBodyReachesTheBatchSize) {
  WriterSettings s = Settings();
  s.sendBytes = 400;
  Start(s);
  for (int i = 0; i < 30; i++) Publish(PlainLine(fmt::format("line {:02}", i)));
  ASSERT_TRUE(hec_.WaitForPosts(2));
  std::vector<testing::HttpRequest> posts = hec_.server().requests();
  ASSERT_GE(posts.size(), 2u);
  // The two-digit format gives the lines equal length, so the size of one event stands for that of
  // the last message in each batch.
  const size_t one = hec_.events()[0].raw.size();
  for (const testing::HttpRequest& post : posts) {
    EXPECT_GE(post.body.size(), 400u);
    EXPECT_LT(post.body.size() - one, 400u) << "the message that reached the size posted the batch";
  }
}

// The limit before compression is the larger of 32 MiB and sendBytes, here 32 MiB. The JSON around
// each 1 MiB line adds some bytes, so 31 messages stay below the limit and the 32nd passes it,
// while the compressed body is still far from 768 KiB.
TEST_F(WriterTest, ACompressedBatchIsPostedOnceItsMessagesTake32MiBWhateverItsCompressedSize) {
  FakeHec hec({.token = testing::kHecToken, .keep_events = false});
  WriterSettings s = SettingsFor(hec, clock_, testing::kHecToken);
  s.sendBytes = 768 << 10;
  s.gzipCompressionLevel = 1;
  Start(s);
  const std::string mib(1 << 20, 'x');  // a thousandfold smaller once compressed
  for (int i = 0; i < 32; i++) Publish(PlainLine(mib));
  ASSERT_TRUE(hec.WaitForEvents(32)) << "the 32nd message takes the batch past 32 MiB; no tick comes";
  EXPECT_EQ(hec.posts(), 1);
  (void)writer_->Close();  // before its collector goes
}

// With accurateEstimate each message is pushed through the compressor before the size check, so
// the first one is measured in full and posted before the second is added.
TEST_F(WriterTest, AccurateEstimatePostsAnOversizedMessageAlone) {
  WriterSettings s = Settings();
  s.sendBytes = 100;
  s.accurateEstimate = true;
  s.gzipCompressionLevel = 1;
  Start(s);
  std::minstd_rand random(7);
  std::string big(500, 'x');
  // Random letters carry about 4.7 bits each, so 500 of them need some 290 bytes even when
  // compressed, well over the limit of 100. A run of one letter would shrink too far to prove
  // anything. The fixed seed keeps the text the same in each run.
  for (char& c : big) c = static_cast<char>('a' + random() % 26);  // hard to compress
  Publish(PlainLine(big));
  Publish(PlainLine(big + "!"));
  ASSERT_TRUE(hec_.WaitForEvents(2));
  EXPECT_EQ(hec_.posts(), 2);
}

TEST_F(WriterTest, PostsAnAgedBatchOnATickAndRestartsItsAgeAfterEachPost) {
  Start(Settings());
  Publish(Line("late", acks_, "a", 1));
  // The tick at 5 s comes exactly one period after the start: the batch is not older than that yet.
  ASSERT_TRUE(WaitsFor(clock_, start_ + 5s));
  clock_.Set(start_ + 5s);
  ASSERT_TRUE(WaitsFor(clock_, start_ + 10s));
  EXPECT_EQ(hec_.posts(), 0);
  clock_.Set(start_ + 10s);
  ASSERT_TRUE(hec_.WaitForEvents(1));
  ASSERT_TRUE(Eventually([&] { return acks_.size() == 1; }));
}

TEST_F(WriterTest, BlocksPublishersOnceTheQueueHoldsItsCountOrItsBytes) {
  struct Case {
    std::string line;
    size_t fits;  // lines queued before the publisher blocks
  };
  // A 1 MiB line weighs a little more than 1 MiB: the eighth takes the queue past 8 MiB.
  const Case cases[] = {{"queued", kQueueCapacity}, {std::string(1 << 20, 'x'), kQueueBytes >> 20}};
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.size());
    Start(Settings());
    // With the answer held back the worker stays inside its post and takes nothing from the queue,
    // so the number of lines that fit is exact.
    hec_.Hold();
    Publish(PlainLine("first"));
    writer_->Flush(false);
    ASSERT_TRUE(hec_.WaitForPosts(hec_.posts() + 1)) << "the worker is stuck in a post";
    std::atomic<size_t> published{0};
    std::thread publisher([&] {
      // Eight lines more than fit make sure that the publisher blocks.
      for (size_t i = 0; i < c.fits + 8; i++) {
        Publish(PlainLine(c.line));
        published++;
      }
    });
    // A publisher waiting for room has no time limit and shows up on the clock with the largest
    // possible deadline, unlike the worker, which waits for a tick.
    ASSERT_TRUE(WaitsFor(clock_, core::Time::max())) << "a full queue blocks the publisher";
    EXPECT_EQ(published, c.fits);
    hec_.Release();
    publisher.join();
    writer_->Flush(false);
    // The lines that fit, the eight extra ones and "first". The sum runs over both cases because
    // they share the collector.
    delivered += c.fits + 9;
    ASSERT_TRUE(hec_.WaitForEvents(delivered));
    (void)writer_->Close();
  }
}

TEST_F(WriterTest, FailedPostsAreSentAgainUnchangedAtTheNextTickUntilTheCollectorTakesThem) {
  Start(Settings());
  // A dropped connection comes first: curl sends a request again by itself when a connection it reused
  // turns out closed, which would hide the fault.
  hec_.DropNext();
  // Status 200 alone does not count as delivery: the HTML page has no integer "code", and the JSON
  // answer has a code other than 0. Both must lead to a retry just as the 503 does.
  hec_.Busy();                                                 // 503
  hec_.AnswerNext(200, "<html><body>All good</body></html>");  // a proxy's page is no collector answer
  hec_.AnswerNext(200, R"({"text":"Server is busy","code":9})");
  hec_.SlowNext(50ms);
  Publish(Line("one", acks_, "a", 1));
  Publish(Line("two", acks_, "a", 2));
  writer_->Flush(false);
  for (int post = 1; post <= 4; post++) {
    ASSERT_TRUE(hec_.WaitForPosts(post));
    NextTick();
    EXPECT_EQ(acks_.size(), 0u) << "post " << post << " failed";
  }
  ASSERT_TRUE(hec_.WaitForEvents(2));
  ASSERT_TRUE(Eventually([&] { return acks_.size() == 1; }));
  EXPECT_EQ(acks_.acked()[0], (AckLog::Entry{"a", 2}));
  std::vector<testing::HttpRequest> posts = hec_.server().requests();
  ASSERT_EQ(posts.size(), 5u);
  // Four failures and one success make five requests; equal bodies show that a retry neither
  // rebuilds the batch nor adds to it.
  for (const testing::HttpRequest& post : posts) EXPECT_EQ(post.body, posts[0].body);
}

TEST_F(WriterTest, ACollectorOutageIsToldOnceWhenItLastsAndOnceWhenItEnds) {
  // A post every second while the collector is busy for 30 posts: no warning per retry, one when the outage
  // has lasted 10 s, one line when the collector takes the batch.
  WriterSettings s = Settings();
  s.sendFrequency = 1s;
  s.outage = std::make_shared<core::http::PeerOutage>("the test collector", 10s, clock_);
  Start(s);
  hec_.Busy(30);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Publish(Line("late", acks_, "a", 1));
  writer_->Flush(false);
  // Post n leaves at n - 1 seconds, so the 30 refusals span 0 to 29 s, and the last tick moves the
  // clock to 30 s, where post 31 is accepted. This gives the "after 30s" expected below.
  for (int post = 1; post <= 30; post++) {
    ASSERT_TRUE(hec_.WaitForPosts(post));
    NextTick();
  }
  ASSERT_TRUE(hec_.WaitForEvents(1));
  ASSERT_TRUE(Eventually([&] { return acks_.size() == 1; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Retrying in few seconds"), std::string::npos) << err;
  // Equal first and last positions mean that the text occurs at most once; the next check shows
  // that it is there at all.
  EXPECT_EQ(err.find("has been unreachable"), err.rfind("has been unreachable")) << err;
  EXPECT_THAT(err, ::testing::HasSubstr(
                       "the test collector has been unreachable for 10s. Failed to post (statusCode=503"));
  EXPECT_THAT(out, ::testing::HasSubstr("the test collector answers again after 30s"));
}

TEST_F(WriterTest, ClosingWhileTheCollectorFailsGivesTheBatchUpUnacknowledged) {
  Start(Settings());
  // Far more refusals than the writer can use up, so the posts made while closing fail too.
  hec_.Busy(100);
  Publish(Line("lost", acks_, "a", 1));
  writer_->Flush(false);
  ASSERT_TRUE(hec_.WaitForPosts(1));
  // Nobody moves the clock here, so Close could not return if it waited for the tick.
  ASSERT_TRUE(writer_->Close().ok()) << "the wait for the next tick ends at once";
  EXPECT_EQ(acks_.size(), 0u);
  EXPECT_EQ(hec_.event_count(), 0u);
}

// The daemon stops while the collector fails: publishers blocked on the full queue are released, and the
// batch, everything queued behind it and what did not fit are given up unacknowledged, to be read again
// after a restart.
TEST_F(WriterTest, StoppingWhileTheCollectorFailsReleasesPublishersAndGivesEverythingUp) {
  Start(Settings());
  const int64_t lost_before = LostAcknowledgements();
  hec_.Busy(1000);
  Publish(Line("first", acks_, "a", 0));
  writer_->Flush(false);
  ASSERT_TRUE(hec_.WaitForPosts(1));
  // The worker has already taken "first" and the flush marker, so these 4095 entries leave room
  // for exactly one more.
  for (int i = 1; i <= static_cast<int>(kQueueCapacity) - 1; i++) Publish(Line("queued", acks_, "a", i));
  std::thread blocked([&] {
    // Blocked after the first of the two, which fills the queue.
    std::vector<EventPtr> late;
    late.push_back(Line("late", acks_, "a", 99998));
    late.push_back(Line("later", acks_, "a", 99999));
    writer_->PublishAll({}, late);
  });
  auto* writer = static_cast<Writer*>(writer_.get());
  EXPECT_FALSE(writer->Idle());

  // The failing post now makes the worker abandon its batch and drain the queue, giving up each
  // entry. An event that finds no room is given up by the publishing thread itself. Both paths
  // lower the unsettled count that Idle reads.
  writer->StopWaiting();
  blocked.join();
  ASSERT_TRUE(Eventually([&] { return writer->Idle(); })) << "every event is settled";
  ASSERT_TRUE(writer_->Close().ok());
  EXPECT_EQ(acks_.size(), 0u);
  EXPECT_EQ(hec_.event_count(), 0u);
  EXPECT_EQ(LostAcknowledgements(), lost_before) << "given up, not dropped";
}

// StopWaiting alone discards nothing that fits in the queue: the worker gives events up only after
// a post has failed while stopping.
TEST_F(WriterTest, AStoppingWriterStillDeliversToACollectorThatAnswers) {
  Start(Settings());
  writer_->StopWaiting();
  Publish(Line("one", acks_, "a", 1));
  Publish(Line("two", acks_, "a", 2));
  writer_->Flush(false);
  ASSERT_TRUE(hec_.WaitForEvents(2));
  ASSERT_TRUE(Eventually([&] { return acks_.size() == 1; }));
  EXPECT_EQ(acks_.acked()[0], (AckLog::Entry{"a", 2}));
}

TEST_F(WriterTest, ABatchGivenUpWhileClosingGoesOutWithTheFinalPostAsMoreGzipMembers) {
  WriterSettings s = Settings();
  s.gzipCompressionLevel = 1;
  Start(s);
  // Two refusals use up posts 1 and 2, so the final post, number 3, is the first that can succeed.
  // It has to carry the abandoned message as well as the one queued behind it, and the
  // acknowledgement of event 2 covers both.
  hec_.Busy(2);
  Publish(Line("first", acks_, "a", 1));
  writer_->Flush(false);
  ASSERT_TRUE(hec_.WaitForPosts(1));
  // The idle worker waited for the same moment; once the post arrived, only the failed batch can.
  ASSERT_TRUE(WaitsFor(clock_, start_ + 5s)) << "the failed batch waits for the next tick";
  // Queued behind the failing batch; taken while closing, after the batch was given up.
  Publish(Line("second", acks_, "a", 2));
  ASSERT_TRUE(writer_->Close().ok());
  EXPECT_EQ(ByPost(), (std::map<int, std::vector<std::string>>{{3, {"first", "second"}}}));
  EXPECT_EQ(acks_.acked(), (std::vector<AckLog::Entry>{{"a", 2}}));
  for (const testing::HttpRequest& post : hec_.server().requests()) {
    EXPECT_EQ(post.headers.Get("Content-Encoding"), "gzip");
  }
}

TEST_F(WriterTest, CompressesAtEveryLevelAndFallsBackFromOnesZlibRefuses) {
  // zlib accepts levels from -1 to 9, where -1 is its default. Level 10 is out of range, and the
  // batch must still go out as valid gzip.
  for (int level : {1, 9, -1, 10}) {
    SCOPED_TRACE(level);
    FakeHec hec({.token = testing::kHecToken});
    WriterSettings s = SettingsFor(hec, clock_, testing::kHecToken);
    s.gzipCompressionLevel = level;
    auto writer = NewSplunkPipelineOutput(s);
    ASSERT_TRUE(writer->Initialize({}).ok());
    for (int i = 0; i < 100; i++)
      writer->Publish({}, PlainLine(fmt::format("line {} of a compressed batch", i)));
    // Close alone sends the lines: it lets the worker drain the queue and make the final post,
    // with no flush or tick.
    ASSERT_TRUE(writer->Close().ok());
    ASSERT_EQ(hec.event_count(), 100u);
    EXPECT_EQ(hec.events()[99].event, "line 99 of a compressed batch");
    testing::HttpRequest post = hec.server().requests().at(0);
    EXPECT_EQ(post.headers.Get("Content-Encoding"), "gzip");
    EXPECT_TRUE(core::http::GzipDecompress(post.body).ok());
  }
}

TEST_F(WriterTest, RejectedMessagesAreSkippedAndEveryStreamOfTheBatchIsAcknowledged) {
  WriterSettings s = Settings();
  s.sendEvents = 5;
  Start(s);
  // Event numbers start at 0, so number 3 is e3. The collector keeps e0 to e2 from the first post,
  // and the second carries only what follows the rejected event. One origin per event makes the
  // acknowledgement of the skipped one visible.
  hec_.RejectNext(3, 6);
  for (int i = 0; i < 5; i++) Publish(Line(fmt::format("e{}", i), acks_, fmt::format("s{}", i), i));
  ASSERT_TRUE(hec_.WaitForEvents(4));
  ASSERT_TRUE(Eventually([&] { return acks_.size() == 5; })) << "the skipped event's stream too";
  EXPECT_EQ(ByPost(), (std::map<int, std::vector<std::string>>{{1, {"e0", "e1", "e2"}}, {2, {"e4"}}}));
}

class IndexedWriterTest : public WriterTest {
 protected:
  IndexedWriterTest() : WriterTest({.token = testing::kHecToken, .indexes = {"main", "ok"}}) {}
};

TEST_F(IndexedWriterTest, AnUnknownIndexGoesToTheDefaultIndex) {
  WriterSettings s = Settings();
  s.defaultIndex = "main";
  s.sendEvents = 3;
  Start(s);
  Publish(Line("a", acks_, "x", 1, {.Index = "ok"}));
  // The two unknown indexes end differently: b, which the collector rejects, is sent again without
  // an index, while c arrives with defaultIndex.
  Publish(Line("b", acks_, "x", 2, {.Index = "unknown"}));
  Publish(Line("c", acks_, "x", 3, {.Index = "unknown"}));
  ASSERT_TRUE(hec_.WaitForEvents(3));
  std::vector<HecEvent> got = hec_.events();
  EXPECT_EQ(got[1].event, "b");
  EXPECT_FALSE(got[1].has_index) << "the rejected message goes to the token's default";
  EXPECT_EQ(got[2].index, "main");
  ASSERT_TRUE(Eventually([&] { return acks_.size() == 1; }));
}

TEST_F(IndexedWriterTest, AnUnknownIndexIsDroppedOrRetriedByBehaviour) {
  WriterSettings s = Settings();
  s.sendEvents = 3;
  s.incorrectIndexBehavior = IncorrectIndexBehavior::kDrop;
  Start(s);
  Publish(Line("a", acks_, "x", 1, {.Index = "unknown"}));
  Publish(Line("b", acks_, "x", 2, {.Index = "ok"}));
  Publish(Line("c", acks_, "x", 3, {.Index = "unknown"}));
  ASSERT_TRUE(Eventually([&] { return acks_.size() == 1; }));
  // Post 1 is rejected at its first message and delivers nothing; post 2 delivers b and loses c.
  // No message is left for a third post, so the next writer's posts start at 3.
  EXPECT_EQ(ByPost(), (std::map<int, std::vector<std::string>>{{2, {"b"}}}));

  (void)writer_->Close();
  s.incorrectIndexBehavior = IncorrectIndexBehavior::kRetry;
  s.sendEvents = 1;
  Start(s);
  Publish(Line("d", acks_, "y", 1, {.Index = "unknown"}));
  for (int post = 3; post <= 5; post++) {
    ASSERT_TRUE(hec_.WaitForPosts(post));
    NextTick();
  }
  ASSERT_TRUE(hec_.WaitForPosts(6));
  EXPECT_EQ(acks_.size(), 1u) << "a retried batch is not acknowledged";
  ASSERT_TRUE(writer_->Close().ok()) << "closing gives the retried batch up";
  EXPECT_EQ(acks_.size(), 1u);
}

TEST_F(WriterTest, ARejectionThatCannotBeMendedIsRetriedAtTicksAFewTimesThenGivenUp) {
  Start(Settings());
  // More rejections are prepared than the writer should use, so a fourth post would be refused as
  // well and show up in the post count.
  for (int i = 0; i < 5; i++) hec_.RejectNext(0, 7);  // the token's own default index is refused
  Publish(Line("nowhere", acks_, "a", 1));
  writer_->Flush(false);
  for (int post = 1; post <= 2; post++) {
    ASSERT_TRUE(hec_.WaitForPosts(post));
    NextTick();
  }
  // Giving up here differs from giving up while closing: the event is acknowledged although the
  // collector never took it, so one hopeless message cannot hold up its stream for ever.
  ASSERT_TRUE(Eventually([&] { return acks_.size() == 1; })) << "the batch ends after its third rejection";
  EXPECT_EQ(hec_.posts(), 3);
  EXPECT_EQ(hec_.event_count(), 0u);
}

class AckWriterTest : public WriterTest {
 protected:
  AckWriterTest() : WriterTest({.token = testing::kHecToken, .ack = true}) {}
};

TEST_F(AckWriterTest, AcknowledgesOnlyWhatTheIndexersConfirmedPollingWithGrowingPauses) {
  WriterSettings s = Settings();
  s.ackEnabled = true;
  s.ackTimeout = 1s;
  Start(s);
  hec_.HoldAcks();
  Publish(Line("one", acks_, "a", 1));
  Publish(Line("two", acks_, "b", 1));
  writer_->Flush(false);
  ASSERT_TRUE(hec_.WaitForAckRequests(1));
  const core::Time posted = clock_.Now();
  // Tries at 0, 200 ms and 600 ms; the last pause is cut to the time limit.
  for (core::Duration next : {200ms, 600ms, 1000ms}) {
    ASSERT_TRUE(WaitsFor(clock_, posted + next)) << next.count();
    EXPECT_EQ(acks_.size(), 0u);
    clock_.Set(posted + next);
  }
  // Timed out: the batch is posted again only at the next tick.
  ASSERT_TRUE(hec_.WaitForAckRequests(4));
  ASSERT_TRUE(WaitsFor(clock_, start_ + 5s));
  EXPECT_EQ(hec_.posts(), 1);
  // Released before the clock moves, so that the batch posted at 5 s can be confirmed.
  hec_.ReleaseAcks();
  clock_.Set(start_ + 5s);
  ASSERT_TRUE(Eventually([&] { return acks_.size() == 2; }));
  EXPECT_EQ(hec_.posts(), 2);
}

TEST_F(AckWriterTest, AFailedAcknowledgementRequestMeansTheBatchIsPostedAgainAtTheNextTick) {
  WriterSettings s = Settings();
  s.ackEnabled = true;
  s.ackPath = core::http::URL::Parse("/services/collector/nowhere").value();  // 404
  Start(s);
  Publish(Line("one", acks_, "a", 1));
  writer_->Flush(false);
  ASSERT_TRUE(hec_.WaitForPosts(1));
  // The 404 ends the acknowledgement wait at once: the worker goes straight to waiting for the
  // tick instead of polling until ackTimeout.
  ASSERT_TRUE(WaitsFor(clock_, start_ + 5s));
  EXPECT_EQ(hec_.posts(), 1);
  clock_.Set(start_ + 5s);
  ASSERT_TRUE(hec_.WaitForPosts(2));
  ASSERT_TRUE(writer_->Close().ok());
  EXPECT_EQ(acks_.size(), 0u);
}

}  // namespace
}  // namespace fernwick::pipeline::output::splunk
