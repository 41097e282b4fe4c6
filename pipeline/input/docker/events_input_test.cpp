/*
 * Runs the events input against a fake engine, a real state database in a temporary directory and
 * a clock moved by hand. A test queues the bodies that successive event requests get, calls Next
 * for the events, and then reads the queries the engine received to see which windows were asked
 * for. Positions reach the database through Ack, and a new input on the same database resumes from
 * them. The warning and event counters belong to the whole process, so tests compare them before
 * and after.
 */
#include "pipeline/input/docker/events_input.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <future>

#include "core/database/db.h"
#include "core/metrics/metrics.h"
#include "pipeline/event.h"
#include "pipeline/input/docker/client/http/client.h"
#include "pipeline/input/docker/event_record.h"
#include "testing/fake_docker_engine.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::docker {
namespace {

using namespace std::chrono_literals;
using core::database::ByteValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ChunkStream;
using testing::HttpAnswer;

constexpr int64_t kSecond = 1'000'000'000;
// A whole second, so that with the 8 s window of NewInput the first request ends at exactly
// 1700000008.
constexpr int64_t kNowNanos = 1'700'000'000 * kSecond;

int64_t WarnCount() { return core::metrics::GetCounter("logger_warn_counter")->Get(); }

// A container event line as Docker Engine 20.10 writes it.
std::string Line(std::string_view action, std::string_view id, int64_t time_nano) {
  // Doubled braces are literal ones for fmt. The integer division drops the fraction as the
  // daemon's "time" does: 1700000000000000001 gives "time" 1700000000 and keeps its last digit
  // only in "timeNano".
  return fmt::format(
      R"({{"status":"{0}","id":"{1}","from":"busybox","Type":"container","Action":"{0}",)"
      R"("Actor":{{"ID":"{1}","Attributes":{{"image":"busybox","name":"web"}}}},"scope":"local",)"
      R"("time":{2},"timeNano":{3}}})"
      "\n",
      action, id, time_nano / kSecond, time_nano);
}

// Its message: the members by name, without the times; inside a value, the daemon's order stays.
std::string Message(std::string_view action, std::string_view id) {
  // Byte order puts the upper-case names (Action, Actor, Type) before the lower-case ones.
  return fmt::format(
      R"({{"Action":"{0}","Actor":{{"ID":"{1}","Attributes":{{"image":"busybox","name":"web"}}}},)"
      R"("Type":"container","from":"busybox","id":"{1}","scope":"local","status":"{0}"}})",
      action, id);
}

// With `end` false the body stays open after its last chunk, so a Next beyond the last event would
// block; tests using it must ask for no more events than they sent.
std::shared_ptr<ChunkStream> Stream(std::vector<std::string> chunks, bool end) {
  auto s = std::make_shared<ChunkStream>();
  for (std::string& c : chunks) s->Send(std::move(c));
  if (end) s->End();
  return s;
}

// The engine, once its first event streams were refused as while a client of the on-disk records awaits it.
class AwaitedEngine final : public client::Client {
 public:
  AwaitedEngine(std::shared_ptr<client::Client> engine, int awaited) : engine_(std::move(engine)), awaited_(awaited) {}
  core::Result<client::Response> GetAPIRequest(std::string_view v, std::string_view p, std::string_view q) override {
    return engine_->GetAPIRequest(v, p, q);
  }
  core::Result<client::ContainerPtr> GetContainer(std::string_view id) override { return engine_->GetContainer(id); }
  core::Result<std::vector<client::ContainerPtr>> GetContainers() override { return engine_->GetContainers(); }
  core::Result<client::DaemonInfo> GetDaemonInfo() override { return engine_->GetDaemonInfo(); }
  core::Result<client::Response> StreamEvents(core::Time since, core::Time until,
                                              const client::EventFilters& filters) override {
    // With awaited 3, calls one to three are refused and the fourth passes. A refused call never
    // reaches the fake server, so it does not show up in EventQueries.
    if (awaited_-- > 0) return client::EngineAwaited("unix:///run/docker.sock");
    return engine_->StreamEvents(since, until, filters);
  }

 private:
  const std::shared_ptr<client::Client> engine_;
  int awaited_;
};

class DockerEventsInputTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenDB(); }
  void TearDown() override { (void)db_->Close(); }

  // Also called in the middle of a test to stand for a restart: the directory stays the same, so
  // what was stored before is found again. The old database must be closed first.
  void OpenDB() {
    std::filesystem::create_directories(dir_.Path("db"));
    core::Result<std::unique_ptr<core::database::DB>> db = core::database::OpenWithConfiguration(dir_.Path("db"), {});
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
  }

  // awaited: how many event streams are refused first, as while the daemon awaits the engine.
  std::shared_ptr<Input> NewInput(size_t max_line = 0, int awaited = 0) {
    // The version given here becomes the "/v1.41" prefix of the paths that Streams and
    // EventQueries match.
    core::Result<std::shared_ptr<client::Client>> client =
        client::http::NewClient(engine_.url(), "docker_", 30s, "", "v1.41");
    EXPECT_TRUE(client.ok());
    if (awaited > 0) *client = std::make_shared<AwaitedEngine>(*client, awaited);
    core::Result<std::shared_ptr<Input>> in =
        NewDockerEventsInput("", "docker_events", "main", "host1", "", EventFields(), *client, 8s, *db_, max_line,
                             clock_);
    EXPECT_TRUE(in.ok()) << in.error().message();
    // Initialize loads the stored position, so it has to run before the first Next; a test that
    // prepares the table must do so before calling NewInput.
    EXPECT_TRUE((*in)->Initialize(BackgroundCtx()).ok());
    return *in;
  }

  // The streams the event requests get, in order; the last one answers every later request.
  void Streams(std::vector<std::shared_ptr<ChunkStream>> streams) {
    std::vector<HttpAnswer> answers;
    for (auto& s : streams) answers.push_back(HttpAnswer::Stream(s));
    // Replaces the queue of answers, not the list of requests: queries made before a second call
    // to Streams are still returned by EventQueries.
    engine_.server().AnswerSequence("/v1.41/events", std::move(answers));
  }

  std::vector<std::string> EventQueries() {
    std::vector<std::string> out;
    for (const testing::HttpRequest& r : engine_.server().requests()) {
      if (r.path == "/v1.41/events") out.push_back(r.query);
    }
    return out;
  }

  // The next event, failing the test on a sentinel or an error.
  EventPtr NextEvent(Input& in) {
    // Gives null on failure, because EXPECT does not stop the test; callers check the pointer
    // before using it.
    core::Result<EventPtr> next = in.Next(BackgroundCtx());
    EXPECT_TRUE(next.ok()) << next.error().message();
    return next.ok() ? std::move(*next) : nullptr;
  }

  // Declared first because engine_ and the database live inside it: members are destroyed in
  // reverse order, so the directory outlasts both.
  testing::TempDir dir_;
  testing::FakeDockerEngine engine_{dir_.Path("docker.sock")};
  std::unique_ptr<core::database::DB> db_;
  // Inputs keep a reference to this clock. They are locals of the tests and so are gone before the
  // fixture is.
  core::ManualClock clock_{core::FromUnixNanos(kNowNanos)};
};

TEST_F(DockerEventsInputTest, EventsCarryTheDaemonsRecordAndAWindowEndingReopensAfterTheLastEventRead) {
  // t2 lies 7 ns into second 1699999998, and the next request can name only that second. The event
  // of t2 therefore comes twice, and the second copy equals the last position in both time and
  // hash, so it is skipped.
  const int64_t t1 = kNowNanos - 30 * kSecond + 5, t2 = kNowNanos - 2 * kSecond + 7, t3 = kNowNanos + 1;
  // The second window starts at the second of t2, so the daemon sends its event again.
  Streams({Stream({Line("create", "c1", t1), Line("start", "c1", t2)}, true),
           Stream({Line("start", "c1", t2) + Line("die", "c1", t3)}, false)});
  std::shared_ptr<Input> in = NewInput();
  const int64_t count = core::metrics::GetCounter("docker_events_count")->Get();

  EventPtr e1 = NextEvent(*in);
  ASSERT_NE(e1, nullptr);
  EXPECT_EQ(e1->Message.view(), Message("create", "c1"));
  EXPECT_EQ(e1->Time, core::FromUnixNanos(t1));
  EXPECT_EQ(e1->AckID(), "docker_events");
  EXPECT_EQ(e1->Annotations().Source, "/docker");
  EXPECT_EQ(e1->Annotations().Type, "docker_events");
  EXPECT_EQ(e1->Annotations().Host, "host1");
  EXPECT_TRUE(e1->Fields.V.empty());
  EventPtr e2 = NextEvent(*in);
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(e2->Message.view(), Message("start", "c1"));
  // This one call sees the first stream end, opens the second, skips the repeated event and
  // returns the third. It does not give NoData in between, because the ended stream had given
  // lines.
  EventPtr e3 = NextEvent(*in);
  ASSERT_NE(e3, nullptr);
  EXPECT_EQ(e3->Message.view(), Message("die", "c1"));
  EXPECT_EQ(e3->Time, core::FromUnixNanos(t3));
  // Three events are counted although four lines were read; a skipped repeat does not count.
  EXPECT_EQ(core::metrics::GetCounter("docker_events_count")->Get() - count, 3);

  // No position yet: the daemon replays all it holds up to the end of the window.
  EXPECT_THAT(EventQueries(), ElementsAre("until=1700000008", fmt::format("since={}&until=1700000008", t2 / kSecond)));
  ASSERT_TRUE(in->Close().ok());
  EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kExhausted));
  for (EventPtr* e : {&e1, &e2, &e3}) (*e)->GiveUpAck();
}

TEST_F(DockerEventsInputTest, AcknowledgedPositionSurvivesARestartAndOnlyNewerEventsFollow) {
  // Both times fall into the same second, 1699999990, so a "since" in seconds cannot separate them
  // and the stored nanoseconds and hash have to.
  const int64_t t1 = kNowNanos - 10 * kSecond, t2 = t1 + 500;
  Streams({Stream({Line("create", "c1", t1), Line("start", "c1", t2)}, false)});
  {
    // The scope ends the first input and its events before the database is closed and opened again
    // below.
    std::shared_ptr<Input> in = NewInput();
    EventPtr e1 = NextEvent(*in);
    EventPtr e2 = NextEvent(*in);
    ASSERT_TRUE(e1 && e2);
    // Each acknowledgement writes its own position over the last, so they are given in the order
    // of the events.
    e1->Ack();
    e2->Ack();
    ASSERT_TRUE(in->Close().ok());
  }
  core::Result<std::shared_ptr<core::database::Table>> table = db_->GetTable("docker_events");
  ASSERT_TRUE(table.ok());
  std::optional<core::database::Value> ts = (*table)->Get(ByteValue(1));
  ASSERT_TRUE(ts.has_value());
  EXPECT_EQ(ts->AsInt64().value(), t2);
  std::optional<core::database::Value> sha = (*table)->Get(ByteValue(2));
  ASSERT_TRUE(sha.has_value());
  // Parsing the same line again gives the expected hash; the clock's time has no part in it.
  core::Result<DockerEventRecord> second = ParseDockerEvent(Line("start", "c1", t2), clock_.Now());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(sha->AsBytes(), std::string(second->ack.sha.begin(), second->ack.sha.end()));

  // After a restart (of the database too) the daemon sends the same second again: only the event of the
  // same nanosecond with another line, and what is newer, come through.
  (void)db_->Close();
  OpenDB();
  // Against the stored position t2: "create" is older and skipped, "start" of c1 has the same time
  // and hash and is skipped, "start" of c2 has the same time but another hash and passes, and
  // "die" is 1 ns newer and passes.
  Streams({Stream({Line("create", "c1", t1), Line("start", "c1", t2), Line("start", "c2", t2),
                   Line("die", "c1", t2 + 1)},
                  false)});
  std::shared_ptr<Input> in = NewInput();
  EventPtr e1 = NextEvent(*in);
  EventPtr e2 = NextEvent(*in);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->Message.view(), Message("start", "c2"));
  EXPECT_EQ(e2->Message.view(), Message("die", "c1"));
  // Only the last query counts here, as the engine still lists the one made before the restart.
  EXPECT_EQ(EventQueries().back(), fmt::format("since={}&until=1700000008", t2 / kSecond));
  e1->GiveUpAck();
  e2->GiveUpAck();
  ASSERT_TRUE(in->Close().ok());
}

TEST_F(DockerEventsInputTest, ALineCutOffIsReadAgainFromTheNextStream) {
  const int64_t t1 = kNowNanos - 3 * kSecond, t2 = t1 + 10, t3 = t1 + 20;
  const std::string l2 = Line("start", "c1", t2), l3 = Line("die", "c1", t3);
  // Repeats "create" as the daemon would, since all three events share one second; it is skipped
  // as the last position. The position moves only when a whole line has been parsed, so the 40
  // bytes of "die" leave it at "start".
  auto dropped = Stream({Line("create", "c1", t1) + l2 + l3.substr(0, 40)}, false);
  dropped->Drop();
  // The body ends properly in the middle of a line (a proxy cutting a stream), then the connection breaks
  // in the middle of one.
  Streams({Stream({Line("create", "c1", t1) + l2.substr(0, 30)}, true), dropped, Stream({l3}, false)});
  std::shared_ptr<Input> in = NewInput();

  std::vector<std::string> got;
  // A broken connection gives NoData and the next call opens a new stream, so some calls bring no
  // event. The bound of six keeps a failure from looping for ever.
  for (int i = 0; i < 6 && got.size() < 3; i++) {
    core::Result<EventPtr> next = in->Next(BackgroundCtx());
    if (!next.ok()) {
      EXPECT_TRUE(next.error().Is(core::ErrorKind::kNoData)) << next.error().message();
      continue;
    }
    got.emplace_back((*next)->Message.view());
    (*next)->GiveUpAck();
  }
  EXPECT_THAT(got, ElementsAre(Message("create", "c1"), Message("start", "c1"), Message("die", "c1")));
  EXPECT_EQ(EventQueries().size(), 3u);
  ASSERT_TRUE(in->Close().ok());
}

TEST_F(DockerEventsInputTest, ALineThatIsNotJSONOrIsTooLongIsDroppedAndTheStreamGoesOn) {
  const int64_t t1 = kNowNanos - kSecond;
  // 10,014 bytes against a limit of 4096. The first chunk of 5000 already exceeds it, so the
  // reader has to keep skipping into the second chunk to find the line's end.
  const std::string huge = R"({"Action":")" + std::string(10'000, 'x') + "\"}\n";  // what names it cannot go
  Streams({Stream({"not json\n", "[1,2]\n", huge.substr(0, 5000), huge.substr(5000), Line("start", "c1", t1)},
                  false)});
  std::shared_ptr<Input> in = NewInput(4096);
  const int64_t warnings = WarnCount();

  // Each undecodable line ends its own call with an error but leaves the stream open, so the next
  // call goes on with the following line. The too long line gives no error: the call that meets it
  // reads on and returns the valid event.
  for (int i = 0; i < 2; i++) {
    core::Result<EventPtr> bad = in->Next(BackgroundCtx());
    ASSERT_FALSE(bad.ok());
    EXPECT_FALSE(bad.error().Is(core::ErrorKind::kNoData));
  }
  EventPtr e = NextEvent(*in);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message.view(), Message("start", "c1"));
  EXPECT_EQ(WarnCount() - warnings, 3);  // two undecodable lines, one too long
  // One request in all, so none of the three bad lines made the input reopen the stream.
  EXPECT_EQ(EventQueries().size(), 1u);
  e->GiveUpAck();
  ASSERT_TRUE(in->Close().ok());
}

// Docker puts every label of a container into the attributes of each of its events: a label of a megabyte
// must not make them vanish.
TEST_F(DockerEventsInputTest, EventsOfAContainerWithALargeLabelArriveWithoutIt) {
  const int64_t t1 = kNowNanos - 2 * kSecond;
  const auto labelled = [](std::string_view action, int64_t time_nano) {
    std::string line = Line(action, "c1", time_nano);
    const std::string at = R"("Attributes":{)";
    // Placed right behind the opening brace, with a comma to join it to "image". The value alone
    // is 1 << 20 bytes, as many as kDefaultMaxEventLine allows for a whole line, so the line can
    // only arrive with the label cut out.
    line.insert(line.find(at) + at.size(), R"("big":")" + std::string(1 << 20, 'x') + R"(",)");
    return line;
  };
  const std::string start = labelled("start", t1);
  // The first chunk ends inside the label, so the cut has to work across reads.
  Streams({Stream({start.substr(0, 100'000), start.substr(100'000), labelled("die", t1 + kSecond)}, false)});
  std::shared_ptr<Input> in = NewInput();
  const int64_t warnings = WarnCount();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> got;
  for (int i = 0; i < 2; i++) {
    EventPtr e = NextEvent(*in);
    ASSERT_NE(e, nullptr);
    got.emplace_back(e->Message.view());
    e->GiveUpAck();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(got, ElementsAre(Message("start", "c1"), Message("die", "c1")));
  // Both events lose the label, but warnings are kept apart by Actor.ID, and both carry "c1".
  EXPECT_EQ(WarnCount() - warnings, 1);  // once for the container
  EXPECT_THAT(log,
              HasSubstr("attributes of the docker events of container web (c1) exceed 8192 bytes; left out "
                        "of them: big"));
  ASSERT_TRUE(in->Close().ok());
}

TEST_F(DockerEventsInputTest, ADaemonClockAheadOfOursMovesTheWindowPastItsLastEvent) {
  // An hour ahead: the last event, at 1700003600, is later than the usual window end of
  // 1700000008. A window ending there would end before it starts, so its end is counted from the
  // last event instead, giving 1700003608.
  const int64_t ahead = kNowNanos + 3600 * kSecond;
  Streams({Stream({Line("create", "c1", ahead)}, true), Stream({Line("start", "c1", ahead + kSecond)}, false)});
  std::shared_ptr<Input> in = NewInput();

  EventPtr e1 = NextEvent(*in);
  EventPtr e2 = NextEvent(*in);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e2->Message.view(), Message("start", "c1"));
  const int64_t since = ahead / kSecond;
  EXPECT_THAT(EventQueries(), ElementsAre("until=1700000008", fmt::format("since={}&until={}", since, since + 8)));
  e1->GiveUpAck();
  e2->GiveUpAck();
  ASSERT_TRUE(in->Close().ok());
}

TEST_F(DockerEventsInputTest, AnEmptyWindowEndedEarlyIsAskedAgainAfterTheWaitNotAtOnce) {
  // The clock stands at 1700000000 and the window ends at 1700000008, so the end comes early and
  // without a line. Next then returns NoData and leaves the waiting to the pipeline; reopening at
  // once would spin, as this ended stream answers every later request.
  Streams({Stream({}, true)});
  std::shared_ptr<Input> in = NewInput();
  EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kNoData));
  EXPECT_EQ(EventQueries().size(), 1u);
  ASSERT_TRUE(in->Close().ok());
}

TEST_F(DockerEventsInputTest, CloseStopsANextBlockedOnTheStream) {
  auto open = Stream({}, false);
  Streams({open});
  std::shared_ptr<Input> in = NewInput();
  // Next needs a thread of its own, since it does not return until Close is called from this one.
  std::future<core::Result<EventPtr>> next =
      std::async(std::launch::async, [&in] { return in->Next(BackgroundCtx()); });
  // Makes sure the request is under way before Close. Should Close still come before the input has
  // stored the response, opening finds the input closed and gives Exhausted as well, so the result
  // does not depend on timing.
  ASSERT_TRUE(open->WaitOpened());
  EXPECT_TRUE(in->Close().ok());
  core::Result<EventPtr> got = next.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kExhausted)) << got.error().message();
}

TEST_F(DockerEventsInputTest, ADaemonThatRefusesTheStreamIsAFailedRead) {
  engine_.server().Answer("/v1.41/events", HttpAnswer::Json(500, R"({"message":"boom"})"));
  std::shared_ptr<Input> in = NewInput();
  core::Result<EventPtr> next = in->Next(BackgroundCtx());
  ASSERT_FALSE(next.ok());
  // The engine's own words reach the caller: only a cancelled request or an awaited engine is
  // turned into NoData, other failures to open are returned as they are.
  EXPECT_THAT(next.error().message(), HasSubstr("boom"));
  ASSERT_TRUE(in->Close().ok());
}

TEST_F(DockerEventsInputTest, AnAwaitedEngineIsToldOnceAndItsFirstStreamStartsWhenTheInputFirstAsked) {
  // What the engine still holds when it answers: one event from before the input first asked, one of the
  // wait.
  Streams({Stream({Line("create", "c0", kNowNanos - kSecond), Line("start", "c1", kNowNanos + kSecond)}, false)});
  const int64_t warnings = WarnCount();
  std::shared_ptr<Input> in = NewInput(0, /*awaited=*/3);
  // The first refusal sets the empty position to the time of asking, 1700000000; later ones leave
  // it. The clock then moves on by 6 s in all.
  for (int i = 0; i < 3; i++) {
    core::Result<EventPtr> next = in->Next(BackgroundCtx());
    EXPECT_TRUE(next.error().Is(core::ErrorKind::kNoData)) << next.error().message();
    clock_.Advance(2s);
  }
  // Three refusals, one warning.
  EXPECT_EQ(WarnCount() - warnings, 1);
  EventPtr e = NextEvent(*in);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message.view(), Message("start", "c1"));
  // Starts at the first attempt and ends 8 s after the fourth, made at 1700000006. The event of c0
  // is a second older than that start and is skipped, although the engine sent it.
  EXPECT_THAT(EventQueries(), ElementsAre("since=1700000000&until=1700000014"));
  e->GiveUpAck();
  ASSERT_TRUE(in->Close().ok());
}

TEST_F(DockerEventsInputTest, ADamagedStoredPositionStartsFromTheBeginning) {
  core::Result<std::shared_ptr<core::database::Table>> table = db_->GetTable("docker_events");
  ASSERT_TRUE(table.ok());
  // Key 1 holds the time; text in its place cannot be read as an int64.
  ASSERT_TRUE((*table)->Put(ByteValue(1), core::database::StringValue("not a time")).ok());
  Streams({Stream({Line("create", "c1", kNowNanos - kSecond)}, false)});
  const int64_t warnings = WarnCount();
  std::shared_ptr<Input> in = NewInput();
  // The warning comes from Initialize, which NewInput calls, hence the count taken just before it.
  EXPECT_EQ(WarnCount() - warnings, 1);
  EventPtr e = NextEvent(*in);
  ASSERT_NE(e, nullptr);
  // No "since" is sent, because the position stayed at 0, as on a first start. An event from
  // before the present is therefore delivered.
  EXPECT_THAT(EventQueries(), ElementsAre("until=1700000008"));
  e->GiveUpAck();
  ASSERT_TRUE(in->Close().ok());
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker
