#include "pipeline/input/kube/client/watch_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "pipeline/input/kube/client/http/client.h"
#include "testing/fake_kube_api.h"
#include "testing/occurrences.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::kube::client {
namespace {

using std::chrono::milliseconds;
using testing::FakeKubeApi;
namespace kube = testing::kube;

constexpr std::chrono::seconds kLimit{30};

// What a stream handed out, in a form that tests compare: summaries of records, "CONTINUE", "EOF" or the
// error.
std::string Show(const core::Result<std::string>& got) {
  if (got.ok()) return FakeKubeApi::Summary(*got);
  if (IsStreamContinue(got.error())) return "CONTINUE";
  if (IsEndOfStream(got.error())) return "EOF";
  return std::string(got.error().message());
}

class WatchStreamTest : public ::testing::Test {
 protected:
  WatchStreamTest() : api_(dir_.path()), client_(NewClient(std::chrono::seconds(10))) {}

  // A client whose requests, watches included, are given up after about `timeout`.
  std::shared_ptr<Client> NewClient(core::Duration timeout) {
    KubernetesAPIConfiguration conf;
    conf.Product = "streamtest";
    conf.ListLimit = 100;
    conf.Timeout = timeout;
    return *http::NewKubernetesAPIClient(api_.url(), conf, api_.token_file(), api_.ca_file(), "agent",
                                         std::chrono::minutes(1));
  }

  std::unique_ptr<WatchStream<std::string>> Stream() {
    return NewStream(client_, "default", "Pod", "v1", {}, clock_);
  }

  // Next on another task, so that the test can drive the clock and the server meanwhile.
  static std::future<std::string> NextAsync(WatchStream<std::string>& stream) {
    return std::async(std::launch::async, [&stream] { return Show(stream.Next()); });
  }

  static std::string Await(std::future<std::string>& next) {
    if (next.wait_for(kLimit) != std::future_status::ready) return "still waiting";
    return next.get();
  }

  // Next, telling whether it paused first: a pause is let pass, and the answer after it follows "paused ".
  std::string NextTellingPauses(WatchStream<std::string>& stream) {
    std::future<std::string> next = NextAsync(stream);
    const auto limit = std::chrono::steady_clock::now() + kLimit;
    std::string paused;
    while (next.wait_for(milliseconds(2)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limit) {
        (void)stream.Close();
        return "still waiting, then " + next.get();
      }
      const std::multiset<core::Time> deadlines = clock_.Deadlines();
      if (deadlines.empty()) continue;
      paused = "paused ";
      clock_.Set(*deadlines.begin());
    }
    return paused + next.get();
  }

  // Lets the stream's pauses pass, checking each is the one expected.
  void PassWaits(const std::vector<core::Duration>& waits) {
    for (core::Duration wait : waits) {
      ASSERT_TRUE(clock_.AwaitDeadline(clock_.Now() + wait)) << "no wait of " << wait.count() << " ns";
      clock_.Advance(wait);
    }
  }

  testing::TempDir dir_;
  FakeKubeApi api_;
  core::ManualClock clock_;
  std::shared_ptr<Client> client_;
};

TEST_F(WatchStreamTest, ReplaysThenStreamsChangesAndReopensAtOnce) {
  api_.Put(kube::Pod({.name = "a"}));
  api_.Put(kube::Pod({.name = "b"}));
  api_.Put(kube::Pod({.namespace_ = "other", .name = "c"}));
  auto stream = Stream();
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  EXPECT_FALSE(stream->ReplayedWhole());  // no watch before the first
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/a");
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/b");
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  api_.Put(kube::Pod({.name = "a", .phase = "Succeeded"}));
  api_.Delete("v1", "Pod", "default", "b");
  EXPECT_EQ(Show(stream->Next()), "MODIFIED Pod default/a");
  EXPECT_EQ(Show(stream->Next()), "DELETED Pod default/b");

  // The server ends the watch: a new one opens without any pause (the manual clock never moves here).
  api_.EndWatches();
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  EXPECT_TRUE(stream->ReplayedWhole());
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/a");
  EXPECT_EQ(api_.WatchesOpened("pods"), 2u);
  std::vector<testing::HttpRequest> watches = api_.RequestsTo("/api/v1/namespaces/default/pods");
  ASSERT_EQ(watches.size(), 2u);
  EXPECT_EQ(watches[0].query, "timeoutSeconds=8&watch=1");
  EXPECT_EQ(watches[1].query, "timeoutSeconds=8&watch=1");
  EXPECT_TRUE(stream->Close().ok());
}

TEST_F(WatchStreamTest, ReconnectsNeitherLoseNorRepeatAChange) {
  api_.Put(kube::Pod({.name = "a"}));
  auto stream = Stream();
  ASSERT_EQ(Show(stream->Next()), "CONTINUE");
  ASSERT_EQ(Show(stream->Next()), "ADDED Pod default/a");
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));

  // Records split over two chunks arrive whole, once each.
  api_.SplitChanges(true);
  api_.Put(kube::Pod({.name = "b"}));
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/b");
  // The connection drops in the middle of the next change: the half record is never handed out, and the
  // new watch's replay holds the change.
  api_.CutNextChange();
  api_.Put(kube::Pod({.name = "c"}));
  std::vector<std::string> after_cut;
  for (int i = 0; i < 4; i++) after_cut.push_back(Show(stream->Next()));
  EXPECT_EQ(after_cut, (std::vector<std::string>{"CONTINUE", "ADDED Pod default/a", "ADDED Pod default/b",
                                                 "ADDED Pod default/c"}));
  // Later changes follow the replay once, on the new watch.
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  api_.Delete("v1", "Pod", "default", "a");
  EXPECT_EQ(Show(stream->Next()), "DELETED Pod default/a");
  EXPECT_EQ(api_.WatchesOpened("pods"), 2u);
  EXPECT_TRUE(stream->Close().ok());
}

TEST_F(WatchStreamTest, BacksOffWhenAWatchCannotOpen) {
  // 410, 403, 500 and 503 alike: the watch is asked for again after growing pauses, and the consumer sees
  // only the new watch.
  api_.FailNext(410, 1, "/api/v1/namespaces/default/pods");
  api_.FailNext(403, 1, "/api/v1/namespaces/default/pods");
  api_.FailNext(500, 1, "/api/v1/namespaces/default/pods");
  api_.FailNext(503, 5, "/api/v1/namespaces/default/pods");
  auto stream = Stream();
  std::future<std::string> next = NextAsync(*stream);
  PassWaits({milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(1600),
             milliseconds(3200), milliseconds(6400), milliseconds(6400)});
  EXPECT_EQ(Await(next), "CONTINUE");
  EXPECT_EQ(api_.RequestsTo("/api/v1/namespaces/default/pods").size(), 9u);

  // A later call starts again at the shortest pause.
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  api_.Put(kube::Pod({.name = "a"}));
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/a");
  api_.FailNext(503, 1, "/api/v1/namespaces/default/pods");
  api_.EndWatches();
  next = NextAsync(*stream);
  PassWaits({milliseconds(100)});
  EXPECT_EQ(Await(next), "CONTINUE");
  EXPECT_TRUE(stream->Close().ok());
}

// A watch that the server refuses (the role lost its right, the kind is not served) is told once it has
// been refused for ten seconds, with the status, what was refused and the server's message, and once more
// when it opens again. A server that does not answer is its client's outage report's to tell.
TEST_F(WatchStreamTest, ARefusalThatLastsIsToldOnceWithWhatWasRefusedAndItsEndOnce) {
  const std::string path = "/api/v1/namespaces/default/pods";
  const std::vector<core::Duration> waits = {milliseconds(100),  milliseconds(200),  milliseconds(400),
                                             milliseconds(800),  milliseconds(1600), milliseconds(3200),
                                             milliseconds(6400), milliseconds(6400), milliseconds(6400)};
  struct Case {
    int status;
    std::string told;  // empty: nothing
  };
  const Case cases[] = {
      {403,
       "the watch of v1/Pod has failed for 12s. 403 Forbidden, may not watch pods in API group \"\": the "
       "fake answers 403\n"},
      {404, "the watch of v1/Pod has failed for 12s. 404 NotFound: the fake answers 404\n"},
      {503, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    api_.FailNext(c.status, 9, path);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto stream = Stream();
    std::future<std::string> next = NextAsync(*stream);
    PassWaits(waits);
    EXPECT_EQ(Await(next), "CONTINUE");
    EXPECT_TRUE(stream->Close().ok());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.told.empty()) {
      EXPECT_EQ(testing::Occurrences(err, "the watch of"), 0u) << err;
      EXPECT_EQ(testing::Occurrences(out, "the watch of"), 0u) << out;
      continue;
    }
    EXPECT_EQ(testing::Occurrences(err, c.told), 1u) << err;
    EXPECT_EQ(testing::Occurrences(err, "the watch of"), 1u) << err;
    EXPECT_EQ(testing::Occurrences(out, "the watch of v1/Pod opens again after 25s\n"), 1u) << out;
  }
}

TEST_F(WatchStreamTest, AWatchThatEndsAtOnceIsReopenedAfterAPause) {
  api_.EmptyWatches(3);
  auto stream = Stream();
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  std::future<std::string> next = NextAsync(*stream);
  PassWaits({milliseconds(100)});
  EXPECT_EQ(Await(next), "CONTINUE");
  next = NextAsync(*stream);
  PassWaits({milliseconds(200)});
  EXPECT_EQ(Await(next), "CONTINUE");
  // The fourth watch works; once a watch has delivered, its end reopens at once again.
  api_.Put(kube::Pod({.name = "a"}));
  next = NextAsync(*stream);
  PassWaits({milliseconds(400)});
  EXPECT_EQ(Await(next), "CONTINUE");
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/a");
  api_.EndWatches();
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/a");
  EXPECT_EQ(api_.WatchesOpened("pods"), 5u);
}

TEST_F(WatchStreamTest, ARecordTheConverterRefusesIsSkippedOnceWarnedAndTheWatchGoesOn) {
  api_.Put(kube::Pod({.name = "a-good"}));
  api_.Put(kube::Pod({.name = "b-poison"}));
  api_.Put(kube::Pod({.name = "c-later"}));
  auto stream = NewStream<std::string>(
      client_, "default", "Pod", "v1", {},
      [](std::string_view record) -> core::Result<std::string> {
        std::string name = FakeKubeApi::At(record, "/object/metadata/name");
        if (name == "b-poison") return core::Error("cannot convert");
        return name;
      },
      clock_);
  auto next = [&] {
    core::Result<std::string> got = stream->Next();
    return got.ok() ? *got : std::string(got.error().message());
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(next(), "continue");
  EXPECT_EQ(next(), "a-good");
  EXPECT_EQ(next(), "c-later");
  // A replay that skipped the record of a known object is whole but for that object. The same record
  // again is not warned about again.
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  api_.EndWatches();
  EXPECT_EQ(next(), "continue");
  EXPECT_TRUE(stream->ReplayedWhole());
  EXPECT_EQ(stream->SkippedInReplay(),
            (std::set<ObjectName>{{"default", "b-poison", "uid-pod-default-b-poison"}}));
  EXPECT_EQ(next(), "a-good");
  EXPECT_EQ(next(), "c-later");
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(api_.WatchesOpened("pods"), 2u);
  EXPECT_NE(warnings.find("skipping a watch record of v1/Pod: Pod default/b-poison (uid "), std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("cannot convert"), std::string::npos);
  EXPECT_EQ(warnings.find("skipping"), warnings.rfind("skipping")) << warnings;
  EXPECT_TRUE(stream->Close().ok());
}

TEST_F(WatchStreamTest, RecordsThatCannotBeReadAreSkippedAndTheRecordsAfterThemStillCome) {
  // A record over the 16 MiB a record may have, and one whose bytes are not UTF-8: each is skipped with a
  // warning naming its pod (the name comes before the bad part, as in the API server's records), and the
  // watch goes on without a reopen. Sent as bytes, so that the fake server does not build 17 MiB of JSON.
  auto record = [](const std::string& name, const std::string& image) {
    std::string pod = kube::Pod({.name = name, .containers = {{.image = "PLACE"}}});
    pod.replace(pod.find("PLACE"), 5, image);
    return "{\"type\":\"ADDED\",\"object\":" + pod + "}\n";
  };
  api_.Put(kube::Pod({.name = "small"}));
  ::testing::internal::CaptureStderr();
  // A patient client: the big record takes a while under a sanitizer, and no watch may time out here.
  auto stream = NewStream(NewClient(std::chrono::minutes(10)), "default", "Pod", "v1", {}, clock_);
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/small");
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  api_.SendToWatches(record("big", std::string(17 << 20, 'x')));
  api_.SendToWatches(record("not-utf8", "\xff\xfe"));
  api_.Put(kube::Pod({.name = "after"}));
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/after");
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(api_.WatchesOpened("pods"), 1u);
  EXPECT_NE(warnings.find("skipping a watch record of v1/Pod: Pod default/big (uid "), std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("over the limit of 16777216"), std::string::npos);
  EXPECT_NE(warnings.find("skipping a watch record of v1/Pod: Pod default/not-utf8 (uid "),
            std::string::npos);
  EXPECT_NE(warnings.find("UTF-8"), std::string::npos);

  // Both were named by their first bytes: the watch counts as whole but for them. A record that names no
  // object leaves its watch short of a whole replay.
  api_.EndWatches();
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  EXPECT_TRUE(stream->ReplayedWhole());
  std::set<std::string> skipped;
  for (const ObjectName& object : stream->SkippedInReplay()) {
    skipped.insert(object.namespace_ + "/" + object.name + " " + object.uid);
  }
  EXPECT_EQ(skipped, (std::set<std::string>{"default/big uid-pod-default-big",
                                            "default/not-utf8 uid-pod-default-not-utf8"}));
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/after");
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/small");
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  api_.SendToWatches("{\"type\":\"ADDED\",\"object\":nameless}\n");
  api_.EndWatches();
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  EXPECT_FALSE(stream->ReplayedWhole());
  EXPECT_TRUE(stream->SkippedInReplay().empty());
  EXPECT_TRUE(stream->Close().ok());
}

TEST_F(WatchStreamTest, AnErrorRecordEndsTheWatchAndIsNoObject) {
  api_.Put(kube::Pod({.name = "a"}));
  auto stream = Stream();
  ASSERT_EQ(Show(stream->Next()), "CONTINUE");
  ASSERT_EQ(Show(stream->Next()), "ADDED Pod default/a");
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  // 410 Gone in the middle of a watch: the watch ends and the next one, opened at once, lists every object
  // again.
  api_.SendToWatches("{\"type\":\"ERROR\",\"object\":" + kube::Status(410, "Expired", "too old") + "}\n");
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  EXPECT_FALSE(stream->ReplayedWhole());
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/a");

  // Watches that bring an ERROR record first, or nothing at all, are reopened after growing pauses, and
  // none of them counts as a whole replay.
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  api_.ErrorWatches(2, 500);
  api_.EndWatches();
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  EXPECT_TRUE(stream->ReplayedWhole());
  std::future<std::string> next = NextAsync(*stream);
  PassWaits({milliseconds(100)});
  EXPECT_EQ(Await(next), "CONTINUE");
  EXPECT_FALSE(stream->ReplayedWhole());
  api_.EmptyWatches(1);
  next = NextAsync(*stream);
  PassWaits({milliseconds(200)});
  EXPECT_EQ(Await(next), "CONTINUE");
  next = NextAsync(*stream);
  PassWaits({milliseconds(400)});
  EXPECT_EQ(Await(next), "CONTINUE");
  EXPECT_FALSE(stream->ReplayedWhole());
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/a");
  EXPECT_EQ(api_.WatchesOpened("pods"), 6u);
  EXPECT_TRUE(stream->Close().ok());
}

// A server that ends every watch with an ERROR record after its replay is told once, not once a watch: the
// count follows at most once a minute, and once more when a watch works again. The Status's message may
// name a resource version or a time; its code and reason are the cause.
TEST_F(WatchStreamTest, ErrorRecordsOfOneCauseAreToldOnceUntilAWatchWorks) {
  api_.Put(kube::Pod({.name = "a"}));
  auto stream = Stream();
  ASSERT_EQ(Show(stream->Next()), "CONTINUE");
  ASSERT_EQ(Show(stream->Next()), "ADDED Pod default/a");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Each watch is reopened after the pause that watches ending badly in a row earn, unless it was open a
  // minute; then the time the next one stays open passes.
  struct Watch {
    core::Duration pause, open;
    std::string message;
  };
  const Watch watches[] = {
      {milliseconds(0), std::chrono::seconds(30), "etcd at revision 7"},
      {milliseconds(200), std::chrono::seconds(60), "etcd at revision 9"},
      {milliseconds(0), std::chrono::seconds(0), "etcd at revision 12"},
  };
  for (const Watch& w : watches) {
    ASSERT_TRUE(api_.WaitWatches(1, "pods"));
    api_.SendToWatches("{\"type\":\"ERROR\",\"object\":" + kube::Status(500, "InternalError", w.message) +
                       "}\n");
    std::future<std::string> next = NextAsync(*stream);
    if (w.pause > core::Duration::zero()) PassWaits({w.pause});
    EXPECT_EQ(Await(next), "CONTINUE");
    EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/a");
    clock_.Advance(w.open);
  }
  // A watch that the server ends as it should.
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  api_.EndWatches();
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  EXPECT_TRUE(stream->Close().ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string told =
      "the server ended the watch of v1/Pod with an error: 500 InternalError etcd at revision ";
  EXPECT_EQ(testing::Occurrences(err, told), 1u) << err;
  EXPECT_EQ(testing::Occurrences(err, told + "7\n"), 1u) << err;
  EXPECT_EQ(testing::Occurrences(out, told + "12 (2 more times in 1m30s)\n"), 1u) << out;
  EXPECT_EQ(testing::Occurrences(out,
                                 "the server no longer ends the watch of v1/Pod with an error (2 more times "
                                 "in 1m30s)\n"),
            1u)
      << out;
}

// Watches that each bring nothing but an ERROR record (410 included) do not work: once they have done so
// for ten seconds, that is told once with the status, and once more when a watch works again.
TEST_F(WatchStreamTest, WatchesThatBringOnlyAnErrorAreToldOnceWhenThatLastsAndTheirEndOnce) {
  api_.Put(kube::Pod({.name = "a"}));
  for (int status : {410, 500}) {
    SCOPED_TRACE(status);
    api_.ErrorWatches(8, status);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto stream = Stream();
    EXPECT_EQ(Show(stream->Next()), "CONTINUE");
    // Watches opened at 0 s, 0.1 s, 0.3 s, ... 6.3 s and 12.7 s, each ended by its ERROR record.
    for (int ms : {100, 200, 400, 800, 1600, 3200, 6400, 6400}) {
      std::future<std::string> next = NextAsync(*stream);
      PassWaits({milliseconds(ms)});
      EXPECT_EQ(Await(next), "CONTINUE");
    }
    EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/a");
    EXPECT_TRUE(stream->Close().ok());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(testing::Occurrences(err, "WARN "), 1u) << err;
    EXPECT_EQ(testing::Occurrences(err, "the server has ended every watch of v1/Pod with an error for 12s: " +
                                            std::to_string(status) + " "),
              1u)
        << err;
    EXPECT_EQ(testing::Occurrences(out, "the watch of v1/Pod works again after 19s\n"), 1u) << out;
  }
}

// A kind without objects, such as the events of a quiet cluster: the server ends each watch at its time
// limit with nothing in it, and now and then one with an ERROR record. Such a lone error is no lasting
// failure, however long its watch was open and however far apart the errors are: every watch the server
// ends without one restarts the count, and the next watch opens at once.
TEST_F(WatchStreamTest, LoneErrorsOfAKindWithoutObjectsAreNoLastingFailureAndHealthyWatchesReopenAtOnce) {
  const std::string error =
      "{\"type\":\"ERROR\",\"object\":" + kube::Status(500, "InternalError", "etcd timed out") + "}\n";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto stream = NewStream(client_, "", "event", "v1", {}, clock_);
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  std::vector<std::string> got;
  for (int round = 0; round < 2; round++) {
    // An ERROR record 20 s into a watch; then four watches of 24 s each that the server ends.
    ASSERT_TRUE(api_.WaitWatches(1, "events"));
    clock_.Advance(std::chrono::seconds(20));
    api_.SendToWatches(error);
    got.push_back(NextTellingPauses(*stream));
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(api_.WaitWatches(1, "events"));
      clock_.Advance(std::chrono::seconds(24));
      api_.EndWatches();
      got.push_back(NextTellingPauses(*stream));
    }
  }
  EXPECT_TRUE(stream->Close().ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::vector<std::string> round = {"paused CONTINUE", "CONTINUE", "CONTINUE", "CONTINUE", "CONTINUE"};
  std::vector<std::string> want = round;
  want.insert(want.end(), round.begin(), round.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(testing::Occurrences(err, "WARN "), 0u) << err;
  EXPECT_EQ(testing::Occurrences(out, "the watch of v1/event"), 0u) << out;
  EXPECT_EQ(api_.WatchesOpened("events"), 11u);
}

// Every watch of a kind without objects ends with an ERROR record for a while: that is told once it has
// lasted ten seconds, and its end once, at the first watch that the server ends without one.
TEST_F(WatchStreamTest, ALastingFailureOfAKindWithoutObjectsIsToldOnceAndItsEndAtTheFirstHealthyWatch) {
  api_.ErrorWatches(8, 500);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto stream = NewStream(client_, "", "event", "v1", {}, clock_);
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  // Watches opened at 0 s, 0.1 s, 0.3 s, ... 6.3 s and 12.7 s, each ended by its ERROR record; the ninth,
  // opened at 19.1 s, and the tenth are ended by the server after 24 s each.
  for (int ms : {100, 200, 400, 800, 1600, 3200, 6400, 6400}) {
    std::future<std::string> next = NextAsync(*stream);
    PassWaits({milliseconds(ms)});
    EXPECT_EQ(Await(next), "CONTINUE");
  }
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(api_.WaitWatches(1, "events"));
    clock_.Advance(std::chrono::seconds(24));
    api_.EndWatches();
    EXPECT_EQ(NextTellingPauses(*stream), "CONTINUE");
  }
  EXPECT_TRUE(stream->Close().ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(testing::Occurrences(err, "WARN "), 1u) << err;
  const std::string told = "the server has ended every watch of v1/event with an error for 12s: 500 ";
  EXPECT_EQ(testing::Occurrences(err, told), 1u) << err;
  EXPECT_EQ(testing::Occurrences(out, "the watch of v1/event works again after 43s\n"), 1u) << out;
  EXPECT_EQ(testing::Occurrences(out, "the watch of v1/event"), 1u) << out;
}

TEST_F(WatchStreamTest, GarbageOnTheStreamEndsTheWatch) {
  api_.Put(kube::Pod({.name = "a"}));
  auto stream = Stream();
  ASSERT_EQ(Show(stream->Next()), "CONTINUE");
  ASSERT_EQ(Show(stream->Next()), "ADDED Pod default/a");
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  // JSON without a record type goes to the consumer as it is; bytes that are no JSON end the watch.
  api_.SendToWatches(kube::Status(500, "InternalError", "not a record") + "\n");
  api_.SendToWatches("<html>bad gateway</html>\n");
  EXPECT_EQ(Show(stream->Next()), kube::Status(500, "InternalError", "not a record"));
  EXPECT_EQ(Show(stream->Next()), "CONTINUE");
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/a");
  // A server that keeps breaking the watch after its replay is asked again after growing pauses.
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  api_.SendToWatches("<html>bad gateway</html>\n");
  std::future<std::string> next = NextAsync(*stream);
  PassWaits({milliseconds(200)});
  EXPECT_EQ(Await(next), "CONTINUE");
  EXPECT_EQ(Show(stream->Next()), "ADDED Pod default/a");
  EXPECT_EQ(api_.WatchesOpened("pods"), 3u);
}

TEST_F(WatchStreamTest, CloseEndsTheStreamWhereverItWaits) {
  // Blocked reading an idle watch, from another task.
  auto stream = Stream();
  ASSERT_EQ(Show(stream->Next()), "CONTINUE");
  std::future<std::string> next = NextAsync(*stream);
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  std::this_thread::sleep_for(milliseconds(100));  // most likely blocked in the read by now
  EXPECT_TRUE(stream->Close().ok());
  EXPECT_EQ(Await(next), "EOF");
  size_t sent = api_.requests().size();
  EXPECT_EQ(Show(stream->Next()), "EOF");
  EXPECT_TRUE(stream->Close().ok());
  EXPECT_EQ(api_.requests().size(), sent);

  // Waiting out a back-off.
  api_.FailNext(503, 1, "/api/v1/namespaces/default/pods");
  auto backing_off = Stream();
  next = NextAsync(*backing_off);
  ASSERT_TRUE(clock_.AwaitDeadline(clock_.Now() + milliseconds(100)));
  EXPECT_TRUE(backing_off->Close().ok());
  EXPECT_EQ(Await(next), "EOF");

  // Waiting for an answer that never comes, with a request limit far beyond the test's patience: Close
  // abandons the request, and the stream ends at once.
  api_.StallNext(1, "/api/v1/namespaces/default/pods");
  auto stalled = NewStream(NewClient(std::chrono::minutes(10)), "default", "Pod", "v1", {}, clock_);
  next = NextAsync(*stalled);
  ASSERT_TRUE(api_.server().WaitForRequests(sent + 2));
  EXPECT_TRUE(stalled->Close().ok());
  EXPECT_EQ(Await(next), "EOF");
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::client
