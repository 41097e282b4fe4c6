#include "pipeline/watcher/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "core/close_signal.h"
#include "core/metrics/metrics.h"
#include "core/mutex.h"
#include "core/task.h"
#include "core/wait_group.h"
#include "testing/call_log.h"
#include "testing/occurrences.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::watcher {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A container as the scripted provider reports it: its name, a version of its configuration, and whether it
// is stopped.
struct FakeObject final : ObservedObject {
  FakeObject(std::string n, int v, bool s = false) : name(std::move(n)), version(v), stopped(s) {}
  bool Equal(const ObservedObject& other) const override {
    const auto& o = static_cast<const FakeObject&>(other);
    return o.version == version && o.stopped == stopped;
  }
  bool IsStopped() const override { return stopped; }
  bool NameMatch(const std::optional<core::Regexp>& filter) const override {
    return !filter || filter->MatchString(name);
  }
  std::string Text() const { return name + " v" + std::to_string(version) + (stopped ? " stopped" : ""); }

  std::string name;
  int version;
  bool stopped;
};

ObjectPtr Obj(std::string name, int version, bool stopped = false) {
  return std::make_shared<FakeObject>(std::move(name), version, stopped);
}

// One subscription whose reports the test pushes while the watcher reads them.
class ScriptedSubscriber final : public Subscriber {
 public:
  void Report(std::string key, ObjectPtr object) { Push(watcher::Report{std::move(key), std::move(object)}); }
  void Remove(std::string key) { Push(watcher::Report{std::move(key), nullptr}); }
  void Replace(std::string key, ObjectPtr object, std::string replaced) {
    Push(watcher::Report{std::move(key), std::move(object), std::move(replaced)});
  }
  // There, but what it is now unknown.
  void Unread(std::string key) { Push(watcher::Report{std::move(key), nullptr, {}, /*Unread=*/true}); }
  void End() { Push(EndOfStream()); }
  void Fail(core::Error err = core::Error("connection refused")) { Push(std::move(err)); }

  core::Error Close() override {
    {
      core::MutexLock lock(mu_);
      closed_ = true;
      closes_++;
    }
    cv_.notify_all();
    return {};
  }
  core::Result<watcher::Report> Next() override {
    core::MutexLock lock(mu_);
    cv_.wait(lock.unique(), [this]() FW_NO_THREAD_SAFETY_ANALYSIS { return closed_ || !items_.empty(); });
    if (items_.empty()) return core::Error("subscription closed");
    core::Result<watcher::Report> next = std::move(items_.front());
    items_.pop_front();
    return next;
  }
  int closes() const {
    core::MutexLock lock(mu_);
    return closes_;
  }

 private:
  void Push(core::Result<watcher::Report> item) {
    {
      core::MutexLock lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  mutable core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<core::Result<watcher::Report>> items_ FW_GUARDED_BY(mu_);
  bool closed_ FW_GUARDED_BY(mu_) = false;
  int closes_ FW_GUARDED_BY(mu_) = 0;
};

class ScriptedProvider final : public Provider {
 public:
  std::unique_ptr<Subscriber> OpenSubscriber() override {
    auto s = std::make_shared<ScriptedSubscriber>();
    core::MutexLock lock(mu_);
    opened_.push_back(s);
    return std::make_unique<Forward>(s);
  }
  // The n-th subscription (from 0), once the watcher has opened it.
  ScriptedSubscriber& Subscription(size_t n) {
    EXPECT_TRUE(Eventually([&] { return Opened() > n; })) << "subscription " << n << " never opened";
    core::MutexLock lock(mu_);
    return *opened_.at(n);
  }
  size_t Opened() const {
    core::MutexLock lock(mu_);
    return opened_.size();
  }

 private:
  // The watcher owns what it opens; the test keeps the subscription to script it.
  struct Forward final : Subscriber {
    explicit Forward(std::shared_ptr<ScriptedSubscriber> s) : s_(std::move(s)) {}
    core::Error Close() override { return s_->Close(); }
    core::Result<watcher::Report> Next() override { return s_->Next(); }
    std::shared_ptr<ScriptedSubscriber> s_;
  };

  mutable core::Mutex mu_;
  std::vector<std::shared_ptr<ScriptedSubscriber>> opened_ FW_GUARDED_BY(mu_);
};

// A pipeline stand-in: writes how it was closed into the journal; a gated one finishes draining only once
// the test opens the gate.
class FakeCloser final : public StreamCloser {
 public:
  FakeCloser(std::string name, testing::CallLog& journal, std::shared_ptr<core::CloseSignal> gate = nullptr)
      : name_(std::move(name)), journal_(journal), gate_(std::move(gate)) {}
  core::Error RequestClose(bool drain) override {
    drain_ = drain;
    journal_.Add((drain ? "drain " : "close ") + name_);
    return {};
  }
  void AwaitClosed() override {
    if (!drain_) return;
    if (gate_) gate_->Wait();
    journal_.Add("drained " + name_);
  }

 private:
  bool drain_ = false;
  std::string name_;
  testing::CallLog& journal_;
  std::shared_ptr<core::CloseSignal> gate_;
};

// Builds one handler over a FakeCloser per object, except for objects it is told to skip or fail.
class FakeFactory final : public Factory {
 public:
  FakeFactory(std::string name, testing::CallLog& journal) : name_(std::move(name)), journal_(journal) {}

  core::Result<std::unique_ptr<Handler>> Create(const ObjectPtr& object) override {
    const auto* o = dynamic_cast<const FakeObject*>(object.get());
    if (o == nullptr) return core::Error("invalid type");
    if (o->name == fail) return core::Error("cannot collect " + o->name);
    if (o->name == skip) return std::unique_ptr<Handler>();
    const std::string what = name_ + " " + o->Text();
    auto closer = std::make_shared<FakeCloser>(what, journal_, gate);
    live_++;
    journal_.Add("create " + what);
    return HandlerFrom(what, {std::move(closer)}, [this] { live_--; });
  }
  std::string_view Name() const override { return name_; }
  // With keep_across_stops, a handler serves its object stopped or running alike.
  bool Keeps(const ObservedObject& built_for, const ObservedObject& now) const override {
    return keep_across_stops && static_cast<const FakeObject&>(built_for).version ==
                                    static_cast<const FakeObject&>(now).version;
  }
  int live() const { return live_.load(); }

  std::string skip, fail;
  bool keep_across_stops = false;
  std::shared_ptr<core::CloseSignal> gate;  // set before the objects it should hold are created

 private:
  std::string name_;
  testing::CallLog& journal_;
  std::atomic<int> live_{0};
};

class ObjectWatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<Watcher> Start(std::string name, std::optional<core::Regexp> filter = std::nullopt) {
    name_ = std::move(name);
    auto w = New(name_, provider_, std::move(filter), {logs_, stats_}, clock_);
    EXPECT_TRUE(w.ok());
    return std::move(*w);
  }
  // The logs handlers made from now on finish draining only once the gate returned is opened.
  std::shared_ptr<core::CloseSignal> GateLogs() {
    logs_->gate = std::make_shared<core::CloseSignal>();
    return logs_->gate;
  }
  // Waits until the journal holds exactly `n` entries and returns them.
  std::vector<std::string> Await(size_t n) {
    EXPECT_TRUE(Eventually([&] { return journal_.Entries().size() >= n; }))
        << ::testing::PrintToString(journal_.Entries());
    return journal_.Entries();
  }
  std::vector<std::string> Since(size_t from, size_t n) {
    std::vector<std::string> all = Await(from + n);
    return std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(from), all.end());
  }
  // The sum of a rate's samples; factory rates are shared by every watcher of the process.
  static int64_t RateSum(const std::string& name) {
    auto r = core::metrics::GetRate(name)->Get();
    return r ? r->Sum : 0;
  }

  core::ManualClock clock_;
  testing::CallLog journal_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<FakeFactory> logs_ = std::make_shared<FakeFactory>("logs", journal_);
  std::shared_ptr<FakeFactory> stats_ = std::make_shared<FakeFactory>("stats", journal_);
  std::string name_;
};

TEST_F(ObjectWatcherTest, AddedChangedStoppedAndRemovedObjects) {
  core::metrics::Counter* not_equal =
      core::metrics::GetCounter("scripted_watcher_watcher_update_not_equal_containers_counter");
  const int64_t not_equal_before = not_equal->Get();
  auto w = Start("scripted_watcher");
  ScriptedSubscriber& s = provider_->Subscription(0);

  s.Report("id1", Obj("web", 1));
  EXPECT_THAT(Await(2), ElementsAre("create logs web v1", "create stats web v1"));

  // Equal: the handlers stay. Changed while running: closed at once and rebuilt.
  s.Report("id1", Obj("web", 1));
  s.Report("id1", Obj("web", 2));
  EXPECT_THAT(Since(2, 4), ::testing::UnorderedElementsAre("close logs web v1", "close stats web v1",
                                                           "create logs web v2", "create stats web v2"));
  EXPECT_THAT(Since(4, 2), ElementsAre("create logs web v2", "create stats web v2"))
      << "the new handlers come after the old ones closed";

  // Changed to stopped: drained, then set up again in the stopped state (the factory decides).
  s.Report("id1", Obj("web", 2, true));
  const auto stopped = Since(6, 6);
  EXPECT_THAT(std::vector<std::string>(stopped.begin() + 4, stopped.end()),
              ElementsAre("create logs web v2 stopped", "create stats web v2 stopped"));
  EXPECT_THAT(std::vector<std::string>(stopped.begin(), stopped.begin() + 4),
              ::testing::UnorderedElementsAre("drain logs web v2", "drained logs web v2",
                                              "drain stats web v2", "drained stats web v2"));

  s.Remove("id1");
  s.Remove("never-seen");
  EXPECT_THAT(Since(12, 4),
              ::testing::UnorderedElementsAre("drain logs web v2 stopped", "drained logs web v2 stopped",
                                              "drain stats web v2 stopped", "drained stats web v2 stopped"));
  EXPECT_TRUE(Eventually([&] { return logs_->live() == 0 && stats_->live() == 0; }));
  EXPECT_EQ(not_equal->Get() - not_equal_before, 2);

  EXPECT_TRUE(w->Close().ok());
  EXPECT_EQ(s.closes(), 1);
  EXPECT_EQ(journal_.Entries().size(), 16u);
}

TEST_F(ObjectWatcherTest, NameFilterIgnoresObjectsButKeepsHandlersAlreadyBuilt) {
  auto w = Start("filtered_watcher", *core::Regexp::Compile("^web"));
  ScriptedSubscriber& s = provider_->Subscription(0);
  s.Report("db", Obj("db", 1));
  s.Report("web", Obj("web", 1));
  EXPECT_THAT(Await(2), ElementsAre("create logs web v1", "create stats web v1"));
  // Renamed so that it no longer passes, and changed: ignored, its handlers stay.
  s.Report("web", Obj("renamed", 2));
  s.Report("web2", Obj("web2", 1));
  EXPECT_THAT(Since(2, 2), ElementsAre("create logs web2 v1", "create stats web2 v1"));
  EXPECT_EQ(logs_->live(), 2);
  EXPECT_TRUE(w->Close().ok());
  EXPECT_THAT(Since(4, 4), ::testing::UnorderedElementsAre("close logs web v1", "close stats web v1",
                                                           "close logs web2 v1", "close stats web2 v1"));
}

TEST_F(ObjectWatcherTest, ASubscriptionThatEndsDrainsWhatItMissedAndTheNextOneOpensAtOnce) {
  const int64_t logs_before = RateSum("logs_pipeline_logs_rate");
  const int64_t objects_before = RateSum("ending_watcher_rate");
  auto w = Start("ending_watcher");
  ScriptedSubscriber& first = provider_->Subscription(0);
  first.Report("a", Obj("a", 1));
  first.Report("b", Obj("b", 1));
  first.End();
  Await(4);
  ScriptedSubscriber& second = provider_->Subscription(1);  // no clock advance: it opens at once
  EXPECT_EQ(first.closes(), 1);
  second.Report("a", Obj("a", 1));
  second.End();
  EXPECT_THAT(Since(4, 4), ::testing::UnorderedElementsAre("drain logs b v1", "drained logs b v1",
                                                           "drain stats b v1", "drained stats b v1"));
  provider_->Subscription(2);
  EXPECT_EQ(logs_->live(), 1);
  // After each normal end: the number of objects, and each factory's live handlers.
  EXPECT_EQ(RateSum("ending_watcher_rate") - objects_before, 2 + 1);
  EXPECT_EQ(RateSum("logs_pipeline_logs_rate") - logs_before, 2 + 1);
  EXPECT_TRUE(
      core::metrics::GetTimer("ending_watcher_watcher_outdated_teardown_timer")->rate().Get().has_value());
  EXPECT_TRUE(w->Close().ok());
}

TEST_F(ObjectWatcherTest, AnObjectThatCouldNotBeReadIsNotDrainedAsMissed) {
  auto w = Start("unread_watcher");
  ScriptedSubscriber& first = provider_->Subscription(0);
  first.Report("a", Obj("a", 1));
  first.End();
  Await(2);
  // The next listing names "a" without telling what it is now, and "b", never seen, alike: "a" keeps its
  // handlers, and nothing is set up for "b".
  ScriptedSubscriber& second = provider_->Subscription(1);
  second.Unread("a");
  second.Unread("b");
  second.End();
  ScriptedSubscriber& third = provider_->Subscription(2);
  EXPECT_EQ(logs_->live(), 1);
  EXPECT_EQ(journal_.Entries().size(), 2u) << ::testing::PrintToString(journal_.Entries());
  // One that names it no more drains it.
  third.End();
  EXPECT_THAT(Since(2, 4), ::testing::UnorderedElementsAre("drain logs a v1", "drained logs a v1",
                                                           "drain stats a v1", "drained stats a v1"));
  EXPECT_TRUE(w->Close().ok());
}

TEST_F(ObjectWatcherTest, AFailedSubscriptionKeepsEveryHandlerAndRetriesWithBackOff) {
  auto w = Start("failing_watcher");
  provider_->Subscription(0).Report("a", Obj("a", 1));
  Await(2);
  provider_->Subscription(0).Fail();

  std::vector<core::Duration> waits;
  for (size_t n = 1; n <= 8; n++) {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    const core::Duration wait = *clock_.Deadlines().begin() - clock_.Now();
    waits.push_back(wait);
    clock_.Advance(wait);
    provider_->Subscription(n).Fail();
  }
  EXPECT_THAT(waits, ElementsAre(100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 6400ms));
  EXPECT_EQ(journal_.Entries().size(), 2u) << "nothing was torn down";

  // After a normal end the next failure waits 100 ms again.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(*clock_.Deadlines().begin() - clock_.Now());
  provider_->Subscription(9).Report("a", Obj("a", 1));
  provider_->Subscription(9).End();
  provider_->Subscription(10).Fail();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(*clock_.Deadlines().begin() - clock_.Now(), 100ms);

  // Closing during the back-off ends the worker at once; handlers are closed, never drained.
  EXPECT_TRUE(w->Close().ok());
  EXPECT_THAT(Since(2, 2), ::testing::UnorderedElementsAre("close logs a v1", "close stats a v1"));
}

// A refusal (an engine's authorization plugin saying no) fails every subscription alike: the first ten
// seconds of it are retried quietly, then it is warned about once, and its end told once. A peer that does
// not answer at all is left to its client's outage report.
TEST_F(ObjectWatcherTest, AFailureThatLastsIsWarnedAboutOnceAndItsEndToldOnce) {
  const core::Error refused = core::Error::Http(
      "request failed (status = 403 Forbidden). response: authorization denied by plugin", 403, "");
  const core::Error unreachable =
      core::Error::Http("request failed (status = 503 Service Unavailable)", 503, "");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto w = Start("refused_watcher");
  size_t n = 0;
  const auto back_off = [&] {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(*clock_.Deadlines().begin() - clock_.Now());
  };
  // Fails the next subscription, and `times - 1` more, each after the back-off of the one before.
  const auto fail = [&](const core::Error& err, int times) {
    for (int i = 0; i < times; i++) {
      if (i > 0) back_off();
      provider_->Subscription(n++).Fail(err);
    }
  };
  fail(refused, 9);  // 19.1 s of back-off
  back_off();
  provider_->Subscription(n).Report("a", Obj("a", 1));
  provider_->Subscription(n++).End();
  Await(2);
  fail(unreachable, 9);
  EXPECT_TRUE(w->Close().ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(testing::Occurrences(err, "refused_watcher - failed to get next event. "), 1u) << err;
  EXPECT_EQ(testing::Occurrences(err,
                                 "failed to get next event. request failed (status = 403 Forbidden). "
                                 "response: authorization denied by plugin\n"),
            1u)
      << err;
  EXPECT_EQ(testing::Occurrences(out, "refused_watcher - subscription works again after 25s\n"), 1u) << out;
  EXPECT_EQ(testing::Occurrences(out, "works again"), 1u) << out;
}

TEST_F(ObjectWatcherTest, FactoriesThatFailOrHaveNothingLeaveTheirSlotEmpty) {
  logs_->skip = "quiet";
  stats_->fail = "broken";
  const int64_t logs_before = RateSum("logs_pipeline_logs_rate");
  const int64_t stats_before = RateSum("stats_pipeline_stats_rate");
  const int64_t objects_before = RateSum("partial_watcher_rate");
  auto w = Start("partial_watcher");
  ScriptedSubscriber& s = provider_->Subscription(0);
  s.Report("q", Obj("quiet", 1));
  s.Report("b", Obj("broken", 1));
  EXPECT_THAT(Await(2), ElementsAre("create stats quiet v1", "create logs broken v1"));
  s.End();
  provider_->Subscription(1);
  EXPECT_EQ(RateSum("partial_watcher_rate") - objects_before, 2);
  EXPECT_EQ(RateSum("logs_pipeline_logs_rate") - logs_before, 1);
  EXPECT_EQ(RateSum("stats_pipeline_stats_rate") - stats_before, 1);
  EXPECT_TRUE(w->Close().ok());
  EXPECT_THAT(Since(2, 2), ::testing::UnorderedElementsAre("close stats quiet v1", "close logs broken v1"));
}

TEST_F(ObjectWatcherTest, CloseDuringASubscriptionClosesTheSubscriberAndNeverDrains) {
  auto w = Start("closing_watcher");
  ScriptedSubscriber& s = provider_->Subscription(0);
  s.Report("a", Obj("a", 1));
  Await(2);
  EXPECT_TRUE(w->Close().ok());  // the reader is blocked in Next
  EXPECT_EQ(s.closes(), 1);
  EXPECT_THAT(Since(2, 2), ::testing::UnorderedElementsAre("close logs a v1", "close stats a v1"));
  EXPECT_EQ(logs_->live(), 0);
}

TEST_F(ObjectWatcherTest, RemovedObjectsDrainWithoutHoldingUpNewOnes) {
  auto w = Start("draining_watcher");
  ScriptedSubscriber& s = provider_->Subscription(0);
  auto gate = GateLogs();
  for (const char* name : {"a", "b", "c"}) s.Report(name, Obj(name, 1));
  Await(6);
  logs_->gate = nullptr;

  // Three removals whose drains cannot finish yet, then a new object: it is set up all the same.
  for (const char* name : {"a", "b", "c"}) s.Remove(name);
  s.Report("d", Obj("d", 1));
  EXPECT_TRUE(Eventually([&] {
    const auto e = journal_.Entries();
    return std::count(e.begin(), e.end(), "create logs d v1") == 1 &&
           std::count(e.begin(), e.end(), "drain logs a v1") == 1 &&
           std::count(e.begin(), e.end(), "drain logs c v1") == 1;
  })) << ::testing::PrintToString(journal_.Entries());

  // An object that comes back under a key still draining waits for that drain.
  s.Report("a", Obj("a", 2));
  s.Report("e", Obj("e", 1));
  gate->Close();
  // e waits for nothing, a for its own drain only: either may come first.
  EXPECT_TRUE(Eventually([&] {
    const auto all = journal_.Entries();
    return std::count(all.begin(), all.end(), "create logs e v1") == 1 &&
           std::count(all.begin(), all.end(), "create logs a v2") == 1;
  })) << ::testing::PrintToString(journal_.Entries());
  const auto all = journal_.Entries();
  EXPECT_LT(std::find(all.begin(), all.end(), "drained logs a v1"),
            std::find(all.begin(), all.end(), "create logs a v2"));
  EXPECT_TRUE(w->Close().ok());
  EXPECT_EQ(logs_->live(), 0);
  EXPECT_EQ(stats_->live(), 0);
}

// Where each entry is in the journal; the end when it is not there.
ptrdiff_t At(const std::vector<std::string>& journal, const std::string& entry) {
  return std::find(journal.begin(), journal.end(), entry) - journal.begin();
}

TEST_F(ObjectWatcherTest, AReplacementThatDrainsHoldsUpOnlyItsOwnObject) {
  auto w = Start("replacing_watcher");
  ScriptedSubscriber& s = provider_->Subscription(0);
  auto gate = GateLogs();
  s.Report("a", Obj("a", 1));
  s.Report("r", Obj("r", 1));
  Await(4);
  logs_->gate = nullptr;

  // Both stop: their drains cannot end yet. Another object comes, and one that is already known changes
  // again meanwhile, then goes: each waits behind its own object's drain only.
  s.Report("a", Obj("a", 1, true));
  s.Report("r", Obj("r", 1, true));
  s.Report("b", Obj("b", 1));
  s.Report("a", Obj("a", 2, true));
  s.Remove("r");
  s.Report("c", Obj("c", 1));
  EXPECT_TRUE(Eventually([&] {
    const auto e = journal_.Entries();
    return At(e, "create logs c v1") < static_cast<ptrdiff_t>(e.size()) &&
           At(e, "create stats c v1") < static_cast<ptrdiff_t>(e.size());
  })) << ::testing::PrintToString(journal_.Entries());
  auto e = journal_.Entries();
  EXPECT_LT(At(e, "create logs b v1"), static_cast<ptrdiff_t>(e.size()));
  for (const char* waiting : {"create logs a v1 stopped", "create stats a v1 stopped", "drained logs a v1",
                              "drained logs r v1"}) {
    EXPECT_EQ(At(e, waiting), static_cast<ptrdiff_t>(e.size())) << waiting;
  }

  gate->Close();
  ASSERT_TRUE(Eventually([&] { return logs_->live() == 3 && stats_->live() == 3; }))
      << ::testing::PrintToString(journal_.Entries());
  ASSERT_TRUE(Eventually([&] {
    const auto all = journal_.Entries();
    return At(all, "drained logs a v1 stopped") < static_cast<ptrdiff_t>(all.size());
  }));
  e = journal_.Entries();
  // a: its changes in the order they came, each set-up after the handlers it replaces.
  EXPECT_LT(At(e, "drained logs a v1"), At(e, "create logs a v1 stopped"));
  EXPECT_LT(At(e, "drained logs a v1 stopped"), At(e, "create logs a v2 stopped"));
  // r, removed while its drain ran: that drain read all there is, so nothing was set up after it.
  EXPECT_EQ(At(e, "create logs r v1 stopped"), static_cast<ptrdiff_t>(e.size()));
  EXPECT_EQ(At(e, "create stats r v1 stopped"), static_cast<ptrdiff_t>(e.size()));
  EXPECT_TRUE(w->Close().ok());
  EXPECT_EQ(logs_->live(), 0);
  EXPECT_EQ(stats_->live(), 0);
}

// A new object that takes another's place may read what that one read: it is set up once that one's
// handlers have drained, whether its removal comes with the new object or came before; nothing else waits.
TEST_F(ObjectWatcherTest, AnObjectThatReplacesAnotherIsSetUpOnceTheOtherHasDrained) {
  auto w = Start("replaced_watcher");
  ScriptedSubscriber& s = provider_->Subscription(0);
  auto gate = GateLogs();
  s.Report("old-1", Obj("one", 1));
  s.Report("old-2", Obj("two", 1));
  Await(4);
  logs_->gate = nullptr;

  s.Replace("new-1", Obj("one", 2), "old-1");
  s.Remove("old-2");
  s.Replace("new-2", Obj("two", 2), "old-2");
  s.Report("other", Obj("other", 1));
  EXPECT_TRUE(Eventually([&] {
    const auto e = journal_.Entries();
    return At(e, "drain logs one v1") < static_cast<ptrdiff_t>(e.size()) &&
           At(e, "drain logs two v1") < static_cast<ptrdiff_t>(e.size()) &&
           At(e, "create logs other v1") < static_cast<ptrdiff_t>(e.size());
  })) << ::testing::PrintToString(journal_.Entries());
  auto e = journal_.Entries();
  for (const char* waiting : {"create logs one v2", "create stats one v2", "create logs two v2"}) {
    EXPECT_EQ(At(e, waiting), static_cast<ptrdiff_t>(e.size())) << waiting;
  }

  gate->Close();
  ASSERT_TRUE(Eventually([&] {
    const auto all = journal_.Entries();
    return At(all, "create stats one v2") < static_cast<ptrdiff_t>(all.size()) &&
           At(all, "create stats two v2") < static_cast<ptrdiff_t>(all.size());
  })) << ::testing::PrintToString(journal_.Entries());
  e = journal_.Entries();
  EXPECT_LT(At(e, "drained logs one v1"), At(e, "create logs one v2"));
  EXPECT_LT(At(e, "drained logs two v1"), At(e, "create logs two v2"));
  // The replaced objects are gone: a removal of their keys finds nothing.
  s.Remove("old-1");
  s.Remove("old-2");
  EXPECT_TRUE(w->Close().ok());
  EXPECT_EQ(std::count(e.begin(), e.end(), "drain logs one v1"), 1);
  EXPECT_EQ(logs_->live(), 0);
  EXPECT_EQ(stats_->live(), 0);
}

TEST_F(ObjectWatcherTest, AHandlerItsFactoryKeepsStaysThroughAChange) {
  logs_->keep_across_stops = true;
  logs_->skip = "quiet";
  auto w = Start("keeping_watcher");
  ScriptedSubscriber& s = provider_->Subscription(0);
  s.Report("a", Obj("a", 1));
  s.Report("q", Obj("quiet", 1));
  Await(3);

  // Stopped: the logs handler stays, the stats one is drained and built again. A factory that had nothing
  // for the object is asked again.
  logs_->skip.clear();
  s.Report("a", Obj("a", 1, true));
  s.Report("q", Obj("quiet", 1, true));
  EXPECT_THAT(Since(3, 7),
              ::testing::UnorderedElementsAre("drain stats a v1", "drained stats a v1", "create stats a v1 stopped",
                                              "drain stats quiet v1", "drained stats quiet v1",
                                              "create logs quiet v1 stopped", "create stats quiet v1 stopped"));
  // Another change that the factory does not keep for: rebuilt as ever.
  s.Report("a", Obj("a", 2, true));
  EXPECT_THAT(Since(10, 6), ::testing::UnorderedElementsAre("drain logs a v1", "drained logs a v1",
                                                           "drain stats a v1 stopped", "drained stats a v1 stopped",
                                                           "create logs a v2 stopped", "create stats a v2 stopped"));
  EXPECT_TRUE(w->Close().ok());
  EXPECT_EQ(logs_->live(), 0);
}

TEST_F(ObjectWatcherTest, CloseWaitsForRemovalsStillDraining) {
  auto w = Start("joining_watcher");
  ScriptedSubscriber& s = provider_->Subscription(0);
  auto gate = GateLogs();
  s.Report("a", Obj("a", 1));
  Await(2);
  s.Remove("a");
  ASSERT_TRUE(Eventually([&] {
    const auto e = journal_.Entries();
    return std::count(e.begin(), e.end(), "drain logs a v1") == 1;
  }));
  core::Task closer("close", [&] {
    EXPECT_TRUE(w->Close().ok());
    journal_.Add("watcher closed");
  });
  gate->Close();
  closer.Join();
  const auto e = journal_.Entries();
  EXPECT_LT(std::find(e.begin(), e.end(), "drained logs a v1"),
            std::find(e.begin(), e.end(), "watcher closed"));
  EXPECT_EQ(logs_->live(), 0);
}

TEST_F(ObjectWatcherTest, MissedObjectsDrainTogetherWithoutATaskForEach) {
  constexpr int kObjects = 200;
  auto w = Start("many_watcher");
  ScriptedSubscriber& first = provider_->Subscription(0);
  auto gate = GateLogs();
  for (int i = 0; i < kObjects; i++) first.Report(std::to_string(i), Obj(std::to_string(i), 1));
  Await(2 * kObjects);

  first.End();
  ScriptedSubscriber& second = provider_->Subscription(1);
  const int64_t tasks = core::Task::Running();
  second.End();  // it reported none of them: all of them drain
  ASSERT_TRUE(Eventually([&] {
    const auto e = journal_.Entries();
    return std::count_if(e.begin(), e.end(), [](const std::string& x) { return x.starts_with("drain "); }) ==
           2 * kObjects;
  })) << "every handler is asked before any drain ends";
  EXPECT_LT(core::Task::Running(), tasks + 5) << "tasks started while draining";
  gate->Close();
  EXPECT_TRUE(Eventually([&] { return logs_->live() == 0 && stats_->live() == 0; }));
  EXPECT_TRUE(w->Close().ok());
}

TEST(HandlerFrom, AsksEveryCloserBeforeAwaitingAnyThenRunsOnCloseOnce) {
  // Each closer's close ends only once every closer was asked: the handler must ask all before it awaits
  // one. A closer that refuses is logged and never awaited.
  struct Meeting final : StreamCloser {
    Meeting(core::WaitGroup& wg, std::atomic<int>& closes) : wg_(wg), closes_(closes) {}
    core::Error RequestClose(bool) override {
      wg_.Done();
      return {};
    }
    void AwaitClosed() override {
      wg_.Wait();
      closes_++;
    }
    core::WaitGroup& wg_;
    std::atomic<int>& closes_;
  };
  struct Refusing final : StreamCloser {
    core::Error RequestClose(bool) override { return core::Error("pipeline already closed"); }
    void AwaitClosed() override { awaited = true; }
    bool awaited = false;
  };
  for (bool drain : {false, true}) {
    core::WaitGroup wg;
    wg.Add(2);
    std::atomic<int> closes{0};
    int on_close = 0;
    auto refusing = std::make_shared<Refusing>();
    auto h = HandlerFrom("test(h)",
                         {std::make_shared<Meeting>(wg, closes), nullptr, refusing,
                          std::make_shared<Meeting>(wg, closes)},
                         [&] { on_close++; });
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE((drain ? h->DrainAndClose() : h->Close()).ok());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("test(h) - failed to close pipeline. pipeline already closed"));
    EXPECT_EQ(closes.load(), 2);
    EXPECT_FALSE(refusing->awaited);
    EXPECT_EQ(on_close, 1);
  }

  // Without closers it still runs on-close, and only once however often it is closed.
  int ran = 0;
  auto empty = HandlerFrom("empty", {}, [&] { ran++; });
  EXPECT_TRUE(empty->DrainAndClose().ok());
  EXPECT_TRUE(empty->Close().ok());
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace fernwick::pipeline::watcher
