#include "pipeline/input/docker/watcher/provider.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/http/url.h"
#include "core/mutex.h"
#include "pipeline/input/docker/watcher/container_starts.h"
#include "pipeline/input/docker/client/http/client.h"
#include "testing/eventually.h"
#include "testing/fake_docker_engine.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::docker::watcher {
namespace {

using namespace std::chrono_literals;
using fernwick::testing::FakeDockerEngine;
using fernwick::testing::HttpAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kWeb(64, 'a');
const std::string kDb(64, 'b');
const std::string kGone(64, 'c');

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    auto c = client::http::NewClient(engine_.url(), "docker_", 30s, "", "");
    EXPECT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
  }

  void Put(const std::string& id, const std::string& name) {
    engine_.PutContainer(id, FakeDockerEngine::InspectRecord({.id = id, .name = name, .pid = 7, .running = true}));
  }

  // The queries of the requests to "/events", in order.
  std::vector<std::string> EventQueries() {
    std::vector<std::string> queries;
    for (const auto& r : engine_.server().requests())
      if (r.path.ends_with("/events")) queries.push_back(r.query);
    return queries;
  }

  // The query of the last request to "/events", or of the first.
  std::string EventsQuery(bool last = true) {
    std::string query;
    for (const auto& r : engine_.server().requests()) {
      if (!r.path.ends_with("/events")) continue;
      query = r.query;
      if (!last) break;
    }
    return query;
  }

  fernwick::testing::TempDir dir_;
  FakeDockerEngine engine_{dir_.Path("docker.sock")};
  std::shared_ptr<client::Client> client_;
  core::ManualClock clock_;
};

// What one report of a subscription says: "<key> <name>", "<key> gone", "end" or the error.
std::string Text(const core::Result<pipeline::watcher::Report>& r) {
  if (!r.ok()) return pipeline::watcher::IsEndOfStream(r.error()) ? "end" : "error: " + std::string(r.error().message());
  if (r->Unread) return r->Key.substr(0, 1) + " unread";
  if (r->Object == nullptr) return r->Key.substr(0, 1) + " gone";
  return r->Key.substr(0, 1) + " " + static_cast<const client::ContainerInfo&>(*r->Object).Name;
}

TEST_F(ProviderTest, ListsThenFollowsContainerEventsOfOneWindow) {
  Put(kWeb, "web");
  Put(kDb, "db");
  const int64_t loaded = 1'700'000'000;
  engine_.SetEvents(HttpAnswer::Json(
      200,
      R"({"Type":"network","Action":"connect","id":"n1","time":1700000001})" "\n"
      R"({"status":"start","id":")" + kDb + R"(","time":1700000001})" "\n"  // no Type: a container
      R"({"Type":"container","Action":"destroy","id":")" + kGone + R"(","time":1700000002})" "\n"
      R"({"Type":"container","Action":"destroy","id":")" + kGone + R"(","time":1699999990})" "\n"));
  auto provider = NewProvider(client_, 8s, clock_);
  auto sub = provider->OpenSubscriber();
  std::vector<std::string> listed, followed;
  for (int i = 0; i < 2; i++) listed.push_back(Text(sub->Next()));
  for (int i = 0; i < 3; i++) followed.push_back(Text(sub->Next()));
  EXPECT_THAT(listed, ::testing::ElementsAre("a web", "b db"));
  // One report an event; those of different containers as their inspects end.
  EXPECT_THAT(followed, ::testing::UnorderedElementsAre("b db", "c gone", "c gone"));
  EXPECT_EQ(Text(sub->Next()), "end");

  const std::string query = EventsQuery();
  EXPECT_THAT(query, HasSubstr("since=" + std::to_string(loaded - 8)));
  EXPECT_THAT(query, HasSubstr("until=" + std::to_string(loaded + 8)));
  EXPECT_THAT(query, HasSubstr("filters=" + core::http::QueryEscape(
                                              R"({"event":["create","destroy","die","exec_create","exec_start",)"
                                              R"("kill","oom","pause","rename","resize","restart","start",)"
                                              R"("stop","unpause"],"type":["container"]})")));
  EXPECT_TRUE(sub->Close().ok());
}

TEST_F(ProviderTest, TheEventWindowIsCountedFromWhenTheListingBegan) {
  // The engine holds the listing's inspect while it starts the container: events of the time the listing
  // took are in the window all the same.
  Put(kWeb, "web");
  engine_.HoldInspect(kWeb);
  const int64_t began = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  auto sub = NewProvider(client_, 8s, clock_)->OpenSubscriber();
  auto first = std::async(std::launch::async, [&] { return Text(sub->Next()); });
  const auto inspected = [&] {
    for (const std::string& path : engine_.paths()) {
      if (path.ends_with(kWeb + "/json")) return true;
    }
    return false;
  };
  for (int i = 0; i < 400 && !inspected(); i++) std::this_thread::sleep_for(50ms);
  clock_.Advance(20s);
  engine_.ReleaseInspect(kWeb);
  EXPECT_EQ(first.get(), "a web");
  EXPECT_EQ(Text(sub->Next()), "end");
  EXPECT_THAT(EventsQuery(/*last=*/false), HasSubstr("since=" + std::to_string(began - 8)));
  EXPECT_THAT(EventsQuery(/*last=*/false), HasSubstr("until=" + std::to_string(began + 8)));
}

TEST_F(ProviderTest, AContainerTheEngineHoldsUpHoldsUpNoOtherContainersEvents) {
  // The engine answers no inspect of a container while it starts it (seconds, when many start together).
  engine_.SetListing("[]");
  Put(kWeb, "web");
  Put(kDb, "db");
  engine_.HoldInspect(kWeb);
  engine_.SetEvents(HttpAnswer::Json(200, R"({"Type":"container","Action":"create","id":")" + kWeb +
                                              R"("})"
                                              "\n"
                                              R"({"Type":"container","Action":"start","id":")" +
                                              kDb +
                                              R"("})"
                                              "\n"
                                              R"({"Type":"container","Action":"start","id":")" +
                                              kWeb +
                                              R"("})"
                                              "\n"));
  auto sub = NewProvider(client_, 8s, clock_)->OpenSubscriber();
  auto first = std::async(std::launch::async, [&] { return Text(sub->Next()); });
  const bool reported = first.wait_for(20s) == std::future_status::ready;
  engine_.ReleaseInspect(kWeb);
  ASSERT_TRUE(reported) << "the held container's inspect held up the other's";
  EXPECT_EQ(first.get(), "b db");
  // The held container's events, in their order, once the engine answers.
  EXPECT_EQ(Text(sub->Next()), "a web");
  EXPECT_EQ(Text(sub->Next()), "a web");
  EXPECT_EQ(Text(sub->Next()), "end");
}

TEST_F(ProviderTest, FailuresEndTheSubscriptionWithAnError) {
  struct Case {
    std::string name;
    std::function<void(FakeDockerEngine&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a line that is not JSON", [](FakeDockerEngine& e) { e.SetEvents(HttpAnswer::Json(200, "{oops\n")); },
       "error: "},
      {"the stream refused", [](FakeDockerEngine& e) { e.SetEvents(HttpAnswer::Json(500, R"({"message":"no"})")); },
       "error: "},
      {"the listing refused", [](FakeDockerEngine& e) { e.SetListing("not json"); }, "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fernwick::testing::TempDir dir;
    FakeDockerEngine engine(dir.Path("docker.sock"));
    c.setup(engine);
    auto cl = client::http::NewClient(engine.url(), "docker_", 30s, "", "");
    ASSERT_TRUE(cl.ok());
    auto sub = NewProvider(*cl, 8s, clock_)->OpenSubscriber();
    EXPECT_THAT(Text(sub->Next()), HasSubstr(c.error));
  }
}

TEST_F(ProviderTest, CloseEndsAWaitingSubscriptionNormally) {
  auto stream = std::make_shared<fernwick::testing::ChunkStream>();
  engine_.SetEvents(HttpAnswer::Stream(stream));
  auto sub = NewProvider(client_, 8s, clock_)->OpenSubscriber();
  auto next = std::async(std::launch::async, [&] { return Text(sub->Next()); });
  ASSERT_TRUE(stream->WaitOpened());
  EXPECT_TRUE(sub->Close().ok());
  EXPECT_EQ(next.get(), "end");
}

TEST_F(ProviderTest, CloseBeforeTheStreamOpensRefusesToOpenIt) {
  auto sub = NewProvider(client_, 8s, clock_)->OpenSubscriber();
  EXPECT_TRUE(sub->Close().ok());
  EXPECT_EQ(Text(sub->Next()), "error: closed");
  EXPECT_TRUE(EventsQuery().empty());
}

// How many requests so far went to `suffix`.
size_t Requests(FakeDockerEngine& engine, const std::string& suffix) {
  size_t n = 0;
  for (const std::string& path : engine.paths()) n += path.ends_with(suffix) ? 1 : 0;
  return n;
}

TEST_F(ProviderTest, EachWindowOpensTheNextWhereItEndsAndTheNextListingAddsWhatItsEventsDidNotName) {
  Put(kWeb, "web");
  Put(kDb, "db");
  const int64_t loaded = 1'700'000'000;
  auto first = std::make_shared<fernwick::testing::ChunkStream>();
  engine_.SetEvents(HttpAnswer::Stream(first));
  auto provider = NewProvider(client_, 8s, clock_);
  auto sub = provider->OpenSubscriber();
  EXPECT_EQ(Text(sub->Next()), "a web");
  EXPECT_EQ(Text(sub->Next()), "b db");
  auto end = std::async(std::launch::async, [&] { return Text(sub->Next()); });
  ASSERT_TRUE(first->WaitOpened());
  auto second = std::make_shared<fernwick::testing::ChunkStream>();
  engine_.SetEvents(HttpAnswer::Stream(second));
  clock_.Advance(8s);
  first->End();  // the engine ends the window at its end
  // The next window is open, from the end of the last, before the subscription ends.
  ASSERT_TRUE(second->WaitOpened());
  EXPECT_EQ(end.get(), "end");
  EXPECT_THAT(EventsQuery(), HasSubstr("since=" + std::to_string(loaded + 8)));
  EXPECT_THAT(EventsQuery(), HasSubstr("until=" + std::to_string(loaded + 16)));
  EXPECT_TRUE(sub->Close().ok());
  sub.reset();

  // While no subscription is open, an event names db: the next listing leaves it to that event's report.
  const size_t inspected = Requests(engine_, kDb + "/json");
  second->Send(R"({"Type":"container","Action":"die","id":")" + kDb +
               R"(","time":1700000009})"
               "\n");
  for (int i = 0; i < 400 && Requests(engine_, kDb + "/json") == inspected; i++)
    std::this_thread::sleep_for(10ms);
  sub = provider->OpenSubscriber();
  EXPECT_EQ(Text(sub->Next()), "a web");
  EXPECT_EQ(Text(sub->Next()), "b db");
  EXPECT_EQ(Requests(engine_, kDb + "/json"), inspected + 2);  // the event's, and the listing's
  EXPECT_EQ(Requests(engine_, "/events"), 2u);
  EXPECT_TRUE(sub->Close().ok());
}

TEST_F(ProviderTest, AWindowThatBreaksOffIsReadAgainByTheNext) {
  struct Case {
    std::string name;
    std::function<void(fernwick::testing::ChunkStream&)> end;
    std::string first_end;
  };
  const std::vector<Case> cases = {
      {"the engine ends it early", [](fernwick::testing::ChunkStream& s) { s.End(); }, "end"},
      {"the stream fails", [](fernwick::testing::ChunkStream& s) { s.Drop(); }, "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fernwick::testing::TempDir dir;
    FakeDockerEngine engine(dir.Path("docker.sock"));
    auto cl = client::http::NewClient(engine.url(), "docker_", 30s, "", "");
    ASSERT_TRUE(cl.ok());
    auto stream = std::make_shared<fernwick::testing::ChunkStream>();
    engine.SetEvents(HttpAnswer::Stream(stream));
    auto provider = NewProvider(*cl, 8s, clock_);
    auto sub = provider->OpenSubscriber();
    auto end = std::async(std::launch::async, [&] { return Text(sub->Next()); });
    ASSERT_TRUE(stream->WaitOpened());
    // From a window's length before the break.
    const int64_t since =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() + 3 - 8;
    clock_.Advance(3s);
    c.end(*stream);
    EXPECT_THAT(end.get(), HasSubstr(c.first_end));
    EXPECT_EQ(Requests(engine, "/events"), 1u) << "no window follows on";
    sub.reset();
    engine.SetEvents(HttpAnswer::Json(200, ""));
    sub = provider->OpenSubscriber();
    EXPECT_EQ(Text(sub->Next()), "end");
    std::string query;
    for (const auto& r : engine.server().requests()) {
      if (r.path.ends_with("/events")) query = r.query;
    }
    EXPECT_THAT(query, HasSubstr("since=" + std::to_string(since)));
  }
}

// Records of containers as Docker keeps them on disk.
class OnDisk final : public client::Client {
 public:
  core::Result<client::Response> GetAPIRequest(std::string_view, std::string_view,
                                               std::string_view) override {
    return core::Error("not supported", core::ErrorKind::kUnsupported);
  }
  core::Result<client::ContainerPtr> GetContainer(std::string_view id) override {
    read++;
    Did("record " + std::string(id.substr(0, 1)));
    return client::ContainerPtr(client::NewContainerInfo("docker_", std::string(id), "sha256:1", "busybox",
                                                         "on-disk", {}, {}, 9, true, {}, ""));
  }
  core::Result<std::vector<client::ContainerPtr>> GetContainers() override {
    return std::vector<client::ContainerPtr>{};
  }
  core::Result<client::DaemonInfo> GetDaemonInfo() override { return client::DaemonInfo{}; }
  core::Result<client::Response> StreamEvents(core::Time, core::Time, const client::EventFilters&) override {
    return core::Error("not supported", core::ErrorKind::kUnsupported);
  }

  // What the start hooks did, in order: the records read, and what the test adds.
  void Did(std::string what) {
    core::MutexLock lock(mu_);
    done_.push_back(std::move(what));
  }
  std::vector<std::string> done() {
    core::MutexLock lock(mu_);
    return done_;
  }
  std::atomic<int> read{0};

 private:
  core::Mutex mu_;
  std::vector<std::string> done_ FW_GUARDED_BY(mu_);
};

// The engine's client, whose inspects of one container give way to the daemon's stop.
class StoppedInspects final : public client::Client {
 public:
  StoppedInspects(std::shared_ptr<client::Client> engine, std::string stopped)
      : engine_(std::move(engine)), stopped_(std::move(stopped)) {}

  core::Result<client::Response> GetAPIRequest(std::string_view version, std::string_view path,
                                               std::string_view query) override {
    return engine_->GetAPIRequest(version, path, query);
  }
  core::Result<client::ContainerPtr> GetContainer(std::string_view id) override {
    if (id == stopped_) return core::Error("request canceled", core::ErrorKind::kCanceled);
    return engine_->GetContainer(id);
  }
  core::Result<std::vector<client::ContainerPtr>> GetContainers() override { return engine_->GetContainers(); }
  core::Result<client::DaemonInfo> GetDaemonInfo() override { return engine_->GetDaemonInfo(); }
  core::Result<client::Response> StreamEvents(core::Time since, core::Time until,
                                              const client::EventFilters& filters) override {
    return engine_->StreamEvents(since, until, filters);
  }

 private:
  const std::shared_ptr<client::Client> engine_;
  const std::string stopped_;
};

TEST_F(ProviderTest, AnInspectTheStopEndedLeavesItsContainerAsItIsInsteadOfGone) {
  Put(kWeb, "web");
  Put(kDb, "db");
  engine_.SetEvents(HttpAnswer::Json(
      200, R"({"Type":"container","Action":"start","id":")" + kDb + R"(","time":1700000001})" "\n"
           R"({"Type":"container","Action":"die","id":")" + kWeb + R"(","time":1700000001})" "\n"));
  auto sub = NewProvider(std::make_shared<StoppedInspects>(client_, kWeb), 8s, clock_)->OpenSubscriber();
  std::vector<std::string> reports;
  for (int i = 0; i < 4; i++) reports.push_back(Text(sub->Next()));
  EXPECT_THAT(reports, ElementsAre("a web", "b db", ::testing::_, ::testing::_));
  EXPECT_THAT(std::vector<std::string>(reports.begin() + 2, reports.end()),
              ::testing::UnorderedElementsAre("b db", "a unread"));
  EXPECT_TRUE(sub->Close().ok());
}

TEST_F(ProviderTest, AContainerGoneBeforeItsInspectIsReportedAsItWasWhenItsStartWasRead) {
  // The engine removed the containers (docker run --rm) before it answered the inspects of their events.
  engine_.SetListing("[]");
  auto disk = std::make_shared<OnDisk>();
  // The provider's starts reader and its windows read the same starts: each runs its hooks once, whichever
  // of the two reads it first.
  core::Mutex heldMu;
  std::vector<std::string> held;
  StartHooks hooks{disk, [&](const ContainerEvent& e) {
                     core::MutexLock lock(heldMu);
                     held.push_back(e.id.substr(0, 1) + " " + e.name);
                   }};
  const auto event = [](const std::string& id, const std::string& action, int64_t time, int64_t nanos) {
    return R"({"Type":"container","Action":")" + action + R"(","id":")" + id + R"(","time":)" +
           std::to_string(time) + R"(,"timeNano":)" + std::to_string(time * 1'000'000'000 + nanos) +
           R"(,"Actor":{"ID":")" + id +
           R"(","Attributes":{"image":"busybox","name":"short"}}})"
           "\n";
  };
  engine_.SetEvents(HttpAnswer::Json(
      200, event(kGone, "start", 1'699'999'995, 0) +  // before the listing: replayed
               event(kGone, "create", 1'700'000'001, 0) + event(kGone, "start", 1'700'000'001, 123) +
               // Stamped before the start above, sent after it: the engine sends those of containers that
               // start together out of the order of their stamps.
               event(kWeb, "start", 1'700'000'001, 100) + event(kGone, "die", 1'700'000'002, 0) +
               event(kGone, "start", 1'700'000'001, 123)));  // seen already
  auto sub = NewProvider(client_, 8s, hooks, clock_)->OpenSubscriber();
  std::vector<std::string> gone, web;
  for (int i = 0; i < 6; i++) {
    const std::string report = Text(sub->Next());
    (report[0] == 'c' ? gone : web).push_back(report);
  }
  EXPECT_THAT(gone, ::testing::ElementsAre("c gone", "c gone", "c on-disk", "c gone", "c gone"));
  EXPECT_THAT(web, ::testing::ElementsAre("a on-disk"));
  EXPECT_EQ(Text(sub->Next()), "end");
  // Once for each start after the listing.
  core::MutexLock lock(heldMu);
  EXPECT_THAT(held, ::testing::UnorderedElementsAre("c short", "a short"));
  EXPECT_EQ(disk->read.load(), 2);
}

constexpr int64_t kListed = 1'700'000'000;  // Unix seconds of the first listing

ContainerEvent Start(char id, int64_t seconds, int64_t nanos = 0) {
  return ContainerEvent{.id = std::string(64, id),
                        .time = seconds,
                        .time_nano = seconds * 1'000'000'000 + nanos,
                        .type = "container",
                        .action = "start"};
}

std::string Line(const ContainerEvent& e) {
  return R"({"Type":"container","Action":")" + e.action + R"(","id":")" + e.id + R"(","time":)" +
         std::to_string(e.time) + R"(,"timeNano":)" + std::to_string(e.time_nano) + "}\n";
}

TEST_F(ProviderTest, EachStartAfterTheFirstListingHoldsItsLogThenReadsItsRecordOnceForWhicheverReader) {
  auto records = std::make_shared<OnDisk>();
  StartHooks hooks{records,
                   [&records](const ContainerEvent& e) { records->Did("hold " + e.id.substr(0, 1)); }};
  // The engine answers every stream with these lines and ends it: the subscription opens it again.
  ContainerEvent die = Start('b', kListed + 2);
  die.action = "die";
  engine_.SetEvents(HttpAnswer::Json(200, Line(Start('a', kListed - 5)) +  // before the listing
                                             Line(Start('b', kListed + 1, 7)) + Line(die) +
                                             Line(Start('c', kListed + 3)) +
                                             Line(Start('b', kListed + 1, 7))));  // sent twice
  {
    ContainerStarts starts(client_, hooks, core::SystemClock());
    starts.Follow(core::FromUnixNanos(kListed * 1'000'000'000));
    ASSERT_TRUE(fernwick::testing::Eventually([&] { return EventQueries().size() >= 3; }));
    // The log first, the record after; replayed starts run nothing again.
    EXPECT_THAT(records->done(), ElementsAre("hold b", "record b", "hold c", "record c"));
    const std::vector<std::string> queries = EventQueries();
    EXPECT_THAT(queries[0], HasSubstr("since=" + std::to_string(kListed - 1)));
    // Opened again a second before the last start it read.
    EXPECT_THAT(queries[1], HasSubstr("since=" + std::to_string(kListed + 2)));
    for (const std::string& query : queries) {
      EXPECT_THAT(query, Not(HasSubstr("until")));
      EXPECT_THAT(query, HasSubstr("start"));
      EXPECT_THAT(query, Not(HasSubstr("die")));
    }

    // A window reads the same starts later: it gets the record read then, once.
    client::ContainerPtr record = starts.Seen(Start('b', kListed + 1, 7));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Name, "on-disk");
    EXPECT_EQ(starts.Seen(Start('b', kListed + 1, 7)), nullptr);
    EXPECT_EQ(starts.Seen(Start('a', kListed - 5)), nullptr);
    // One the subscription did not read yet runs its hooks on the window's task.
    EXPECT_NE(starts.Seen(Start('d', kListed + 4)), nullptr);
    EXPECT_THAT(records->done(),
                ElementsAre("hold b", "record b", "hold c", "record c", "hold d", "record d"));
  }  // closes while the subscription pauses before opening its stream again
}

TEST_F(ProviderTest, TheStartsReaderMovesPastStartEventsLongerThanItsBound) {
  auto records = std::make_shared<OnDisk>();
  StartHooks hooks{records,
                   [&records](const ContainerEvent& e) { records->Did("hold " + e.id.substr(0, 1)); }};
  // A container whose labels make its start event megabytes long: cut down to what names it, it still
  // holds its log; a line that is no event at all is passed over. Both are longer than any line kept.
  ContainerEvent large = Start('x', kListed + 2);
  std::string large_line = Line(large);
  large_line.insert(large_line.size() - 2, R"(,"Actor":{"ID":"x","Attributes":{"label":")" +
                                               std::string(5 << 20, 'l') + R"("}})");
  engine_.SetEvents(HttpAnswer::Json(200, Line(Start('b', kListed + 1)) + large_line +
                                             std::string(5 << 20, 'z') + "\n" + Line(Start('c', kListed + 3))));
  ContainerStarts starts(client_, hooks, core::SystemClock());
  starts.Follow(core::FromUnixNanos(kListed * 1'000'000'000));
  ASSERT_TRUE(fernwick::testing::Eventually([&] { return EventQueries().size() >= 2; }));
  EXPECT_THAT(records->done(), ElementsAre("hold b", "record b", "hold x", "record x", "hold c", "record c"));
  // Opened again a second before the last start, past the long lines.
  EXPECT_THAT(EventQueries()[1], HasSubstr("since=" + std::to_string(kListed + 2)));
}

TEST_F(ProviderTest, RecordsNoWindowTookAreDroppedPastTheirBoundWithOneWarning) {
  auto records = std::make_shared<OnDisk>();
  StartHooks hooks{records, [](const ContainerEvent&) {}};
  constexpr int kStarts = 1030;  // past the records kept
  std::string lines;
  const auto id = [](int i) { return fmt::format("{:064x}", i + 1); };
  const auto start = [&](int i) {
    return ContainerEvent{.id = id(i), .time = kListed + 1, .time_nano = (kListed + 1) * 1'000'000'000 + i,
                          .type = "container", .action = "start"};
  };
  for (int i = 0; i < kStarts; i++) lines += Line(start(i));
  engine_.SetEvents(HttpAnswer::Json(200, lines));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  {
    ContainerStarts starts(client_, hooks, core::SystemClock());
    starts.Follow(core::FromUnixNanos(kListed * 1'000'000'000));
    ASSERT_TRUE(fernwick::testing::Eventually([&] { return records->read.load() >= kStarts; }));
    // The oldest went; the window that reads such a start gets no record and inspects the container
    // itself, without running the hooks again.
    EXPECT_EQ(starts.Seen(start(0)), nullptr);
    EXPECT_EQ(records->read.load(), kStarts);
    // Once the windows took the rest, they are told to take them again.
    for (int i = kStarts - 1; i >= kStarts - 1024; i--) EXPECT_NE(starts.Seen(start(i)), nullptr) << i;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string warning = "is dropped before an event window took it, as more starts wait for the windows";
  EXPECT_THAT(err, HasSubstr("the record read at the start of container " + id(0) + " " + warning +
                             " than are kept (1024): its log is lost if it is removed before its window"));
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
  EXPECT_THAT(out, HasSubstr("the event windows take the records of started containers again (5 more times in"));
}

TEST(ContainerEventTest, WhatAnEventLineTells) {
  core::Result<ContainerEvent> e = ParseContainerEvent(
      R"({"status":"start","id":"x","from":"busybox","Type":"container","Action":"start",)"
      R"("Actor":{"ID":"x","Attributes":{"name":"web","image":"busybox"}},"time":1700000001,"timeNano":1700000001000000123})");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->action, "start");
  EXPECT_EQ(e->name, "web");
  EXPECT_EQ(e->time_nano, 1'700'000'001'000'000'123);
  EXPECT_TRUE(TellsStart(*e));
  // Older engines: "status" only, and no "timeNano".
  e = ParseContainerEvent(R"({"status":"die","id":"x","time":1700000001,"Actor":"odd"})");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->action, "die");
  EXPECT_EQ(e->time_nano, 1'700'000'001'000'000'000);
  EXPECT_FALSE(TellsStart(*e));
  EXPECT_TRUE(TellsStart(*ParseContainerEvent(R"({"id":"x"})")));
  EXPECT_FALSE(ParseContainerEvent(R"({"id":"x","timeNano":"soon"})").ok());
}

// Docker's on-disk records and no engine, until the test says the engine answers.
class RecordsOnly final : public client::Client {
 public:
  core::Result<client::Response> GetAPIRequest(std::string_view, std::string_view,
                                               std::string_view) override {
    return core::Error("not supported", core::ErrorKind::kUnsupported);
  }
  core::Result<client::ContainerPtr> GetContainer(std::string_view) override {
    return core::Error("no record", core::ErrorKind::kNotFound);
  }
  core::Result<std::vector<client::ContainerPtr>> GetContainers() override {
    return std::vector<client::ContainerPtr>{
        client::NewContainerInfo("docker_", kWeb, "sha256:1", "busybox", "web", {}, {}, 7, true, {}, "")};
  }
  core::Result<client::DaemonInfo> GetDaemonInfo() override { return client::DaemonInfo{}; }
  core::Result<client::Response> StreamEvents(core::Time, core::Time, const client::EventFilters&) override {
    return core::Error("not supported", core::ErrorKind::kUnsupported);
  }
  bool FollowsEngine() override {
    asked++;
    return engine_answers.load();
  }

  std::atomic<bool> engine_answers{false};
  std::atomic<int> asked{0};
};

TEST_F(ProviderTest, OnDiskRecordsAreListedAgainAfterAPauseOrAsSoonAsTheEngineAnswers) {
  // Without events to follow, a subscription hands out the listing and ends normally a few seconds later
  // (so that the watcher drains what the records no longer hold), asking every second for the engine.
  auto records = std::make_shared<RecordsOnly>();
  auto provider = NewProvider(records, 8s, clock_);
  auto sub = provider->OpenSubscriber();
  EXPECT_EQ(Text(sub->Next()), "a web");
  auto next = std::async(std::launch::async, [&] { return Text(sub->Next()); });
  for (int second = 1; second <= 5; second++) {
    ASSERT_TRUE(clock_.AwaitDeadline(clock_.Now() + 1s)) << "second " << second;
    clock_.Advance(1s);
  }
  EXPECT_EQ(next.get(), "end");
  EXPECT_GE(records->asked.load(), 5);
  EXPECT_TRUE(sub->Close().ok());

  // The engine answers: the subscription ends at the next question, and the next one follows the engine.
  sub = provider->OpenSubscriber();
  EXPECT_EQ(Text(sub->Next()), "a web");
  next = std::async(std::launch::async, [&] { return Text(sub->Next()); });
  ASSERT_TRUE(clock_.AwaitDeadline(clock_.Now() + 1s));
  records->engine_answers = true;
  clock_.Advance(1s);
  EXPECT_EQ(next.get(), "end");
  EXPECT_TRUE(sub->Close().ok());

  // Close ends a subscription waiting for its next listing.
  records->engine_answers = false;
  sub = provider->OpenSubscriber();
  EXPECT_EQ(Text(sub->Next()), "a web");
  next = std::async(std::launch::async, [&] { return Text(sub->Next()); });
  ASSERT_TRUE(clock_.AwaitDeadline(clock_.Now() + 1s));
  EXPECT_TRUE(sub->Close().ok());
  EXPECT_EQ(next.get(), "end");
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker::watcher
