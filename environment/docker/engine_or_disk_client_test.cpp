/*
 * Tests the move from the on-disk records to the engine with fake clients that answer with their
 * own name, so that each reply shows who gave it. A manual clock drives the pauses between probes,
 * while the probing itself runs on its real task; the tests therefore wait for a state to be
 * reached before they advance the clock or count. One fake engine is late to answer and shows that
 * probes do not overlap; the other holds its request and shows that a cancel ends it.
 */
#include "environment/docker/engine_or_disk_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/mutex.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace fernwick::environment::docker {
namespace {

namespace client = pipeline::input::docker::client;
using namespace std::chrono_literals;

// A client whose every container is named `name`; its event stream and API fail with `name`.
class Named : public client::Client {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  core::Result<client::Response> GetAPIRequest(std::string_view, std::string_view,
                                               std::string_view) override {
    return core::Error(name_);
  }
  core::Result<client::ContainerPtr> GetContainer(std::string_view id) override {
    return client::ContainerPtr(client::NewContainerInfo("docker_", std::string(id), "sha256:1", "busybox",
                                                         name_, {}, {}, 9, true, {}, ""));
  }
  core::Result<std::vector<client::ContainerPtr>> GetContainers() override {
    return std::vector<client::ContainerPtr>{*GetContainer("a")};
  }
  core::Result<client::DaemonInfo> GetDaemonInfo() override { return client::DaemonInfo{.Name = name_}; }
  core::Result<client::Response> StreamEvents(core::Time, core::Time, const client::EventFilters&) override {
    return core::Error(name_);
  }

 private:
  const std::string name_;
};

// An engine that does not answer until the test says so; a probe may be held until the test lets it go.
class LateEngine final : public Named {
 public:
  LateEngine() : Named("engine") {}

  core::Result<client::DaemonInfo> GetDaemonInfo() override {
    core::MutexLock lock(mu_);
    probes_++;
    inside_++;
    // The wait below releases `mu_`, so a second, overlapping probe could get in here and raise
    // `most_` to 2; the test expects it to stay at 1.
    most_ = std::max(most_, inside_);
    changed_.notify_all();
    changed_.wait(lock.unique(), [this]() FW_NO_THREAD_SAFETY_ANALYSIS { return !held_; });
    inside_--;
    // Read after the hold ends, so Answer() also counts for a probe that is already being held.
    if (!answers_) return core::Error("context deadline exceeded", core::ErrorKind::kTimeout);
    return Named::GetDaemonInfo();
  }

  void Hold(bool held) {
    core::MutexLock lock(mu_);
    held_ = held;
    changed_.notify_all();
  }
  void Answer() {
    core::MutexLock lock(mu_);
    answers_ = true;
  }
  int probes() {
    core::MutexLock lock(mu_);
    return probes_;
  }
  int most() {
    core::MutexLock lock(mu_);
    return most_;
  }
  // Waits until a probe is inside, held.
  bool AwaitHeldProbe() {
    core::MutexLock lock(mu_);
    // Without a hold, `inside_` rises and falls within one locked stretch, so it can be seen above
    // zero only while a probe is held.
    return changed_.wait_for(lock.unique(), 30s,
                             [this]() FW_NO_THREAD_SAFETY_ANALYSIS { return inside_ > 0; });
  }

 private:
  core::Mutex mu_;
  std::condition_variable changed_;
  int probes_ FW_GUARDED_BY(mu_) = 0;
  int inside_ FW_GUARDED_BY(mu_) = 0;
  int most_ FW_GUARDED_BY(mu_) = 0;
  bool held_ FW_GUARDED_BY(mu_) = false;
  bool answers_ FW_GUARDED_BY(mu_) = false;
};

// An engine that holds every request until the request gives way to what it was built to give way to, or
// a minute has passed.
class HoldingEngine final : public Named {
 public:
  HoldingEngine() : Named("engine") {}

  void GiveWayTo(std::shared_ptr<core::http::Canceler> stop) {
    core::MutexLock lock(mu_);
    stop_ = std::move(stop);
  }

  core::Result<client::DaemonInfo> GetDaemonInfo() override {
    std::shared_ptr<core::http::Canceler> stop;
    {
      core::MutexLock lock(mu_);
      // Copied out so that the long wait runs without `mu_`; the counters can then be read while
      // the probe is held.
      stop = stop_;
      probes_++;
      changed_.notify_all();
    }
    std::mutex waking;
    std::condition_variable woken;
    const uint64_t wake = stop->Attach([&] {
      // Taking `waking` before notifying keeps the wake-up from falling between the waiter's check
      // of canceled() and its sleep, where it would be lost.
      std::lock_guard<std::mutex> lock(waking);
      woken.notify_all();
    });
    bool gave_way;
    {
      std::unique_lock<std::mutex> lock(waking);
      // The predicate is checked before the first sleep, so a cancel that came before Attach also
      // ends the wait at once.
      gave_way = woken.wait_for(lock, 1min, [&] { return stop->canceled(); });
    }
    // The callback refers to `waking` and `woken`, which are locals, so it must be detached before
    // they go out of scope.
    stop->Detach(wake);
    core::MutexLock lock(mu_);
    (gave_way ? gave_way_ : timed_out_)++;
    if (gave_way) return core::Error("request canceled", core::ErrorKind::kCanceled);
    return core::Error("context deadline exceeded", core::ErrorKind::kTimeout);
  }

  bool AwaitProbe() {
    core::MutexLock lock(mu_);
    return changed_.wait_for(lock.unique(), 30s,
                             [this]() FW_NO_THREAD_SAFETY_ANALYSIS { return probes_ > 0; });
  }
  int probes() {
    core::MutexLock lock(mu_);
    return probes_;
  }
  int gave_way() {
    core::MutexLock lock(mu_);
    return gave_way_;
  }
  int timed_out() {
    core::MutexLock lock(mu_);
    return timed_out_;
  }

 private:
  core::Mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<core::http::Canceler> stop_ FW_GUARDED_BY(mu_);
  int probes_ FW_GUARDED_BY(mu_) = 0;
  int gave_way_ FW_GUARDED_BY(mu_) = 0;
  int timed_out_ FW_GUARDED_BY(mu_) = 0;
};

std::string Name(core::Result<std::vector<client::ContainerPtr>> list) {
  // A failed or empty listing becomes a name that no fake carries, so the comparison fails with a
  // readable value instead of dereferencing nothing.
  if (!list.ok() || list->empty()) return "none";
  return list->front()->Name;
}

TEST(EngineOrDiskClientTest, ProbesTheEngineOneAtATimeUntilItAnswersThenFollowsItAndStops) {
  fernwick::testing::TempDir dir;
  const std::string socket = dir.Path("docker.sock");
  auto engine = std::make_shared<LateEngine>();
  std::atomic<int> connects{0};
  core::ManualClock clock;
  // True once the probing task sleeps until one pause from now, which means that its last probe is
  // over and the counts are settled.
  auto probed = [&clock] { return clock.AwaitDeadline(clock.Now() + EngineOrDiskClient::kProbePause); };
  // Declared after the engine, the counter and the clock that its task uses, so that it is
  // destroyed, and the task joined, before they are.
  EngineOrDiskClient docker(
      "unix://" + socket, socket, std::make_shared<Named>("on-disk"),
      [&](std::shared_ptr<core::http::Canceler>) -> core::Result<EngineOrDiskClient::ClientPtr> {
        connects++;
        return EngineOrDiskClient::ClientPtr(engine);
      },
      nullptr, clock);

  // No socket yet: the records answer, and what only the engine serves waits for it.
  ASSERT_TRUE(probed());
  EXPECT_FALSE(docker.FollowsEngine());
  EXPECT_EQ(Name(docker.GetContainers()), "on-disk");
  for (const core::Error& err :
       {docker.StreamEvents({}, {}, {}).error(), docker.GetAPIRequest("", "/info", "").error()}) {
    EXPECT_TRUE(client::IsEngineAwaited(err)) << err.message();
    EXPECT_EQ(err.message(), "the Docker engine at unix://" + socket + " does not answer yet");
  }
  // A missing socket ends a probe before it builds a client.
  EXPECT_EQ(connects.load(), 0);

  // The socket is there, and the engine holds the probe: nobody else probes meanwhile, however often the
  // client is asked and however long the probe takes.
  std::ofstream(socket).put('\n');
  engine->Hold(true);
  clock.Advance(EngineOrDiskClient::kProbePause);
  ASSERT_TRUE(engine->AwaitHeldProbe());
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; i++) {
    askers.emplace_back([&] {
      for (int n = 0; n < 100; n++) EXPECT_FALSE(docker.FollowsEngine());
    });
  }
  for (std::thread& t : askers) t.join();
  // Five pauses' worth of time passes while the first probe is held. The clock goes from 1s to 6s,
  // yet the next pause is counted from the end of the probe, so the second probe comes at 7s and
  // the count is still 1 until then.
  clock.Advance(5s);
  engine->Hold(false);
  ASSERT_TRUE(probed());
  EXPECT_EQ(engine->probes(), 1);
  clock.Advance(EngineOrDiskClient::kProbePause);
  ASSERT_TRUE(probed());
  EXPECT_EQ(engine->probes(), 2);
  EXPECT_FALSE(docker.FollowsEngine());
  EXPECT_EQ(Name(docker.GetContainers()), "on-disk");

  // It answers: from the next probe on, every call goes to the engine, and probing stops.
  engine->Answer();
  clock.Advance(EngineOrDiskClient::kProbePause);
  ASSERT_TRUE(fernwick::testing::Eventually([&] { return docker.FollowsEngine(); }));
  EXPECT_EQ(Name(docker.GetContainers()), "engine");
  // The engine fake's own error, not the awaited one, shows that the call was passed on.
  EXPECT_EQ(docker.StreamEvents({}, {}, {}).error().message(), "engine");
  EXPECT_EQ(docker.GetAPIRequest("", "/info", "").error().message(), "engine");
  // With nobody left waiting on the clock, the probing task has ended, and the 10s that follow
  // would expose a further probe.
  ASSERT_TRUE(fernwick::testing::Eventually([&] { return clock.Waiters() == 0; }));
  clock.Advance(10s);
  // Probes at 1s and 7s failed and the one at 8s succeeded; the look at 0s found no socket and did
  // not reach the engine.
  EXPECT_EQ(engine->probes(), 3);
  EXPECT_EQ(engine->most(), 1);
  EXPECT_EQ(connects.load(), 1);
  // Comes after the count of probes because this call reaches the same GetDaemonInfo and would
  // raise it to 4.
  EXPECT_EQ(docker.GetDaemonInfo()->Name, "engine");
}

TEST(EngineOrDiskClientTest, AProbeTheEngineHoldsGivesWayToTheDaemonsStopAndToTheClientsEnd) {
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "the daemon's stop" : "the client's end");
    fernwick::testing::TempDir dir;
    const std::string socket = dir.Path("docker.sock");
    // A plain file is enough, as a probe only checks that the path exists before it asks the fake
    // engine.
    std::ofstream(socket).put('\n');
    core::ManualClock clock;
    auto stop = std::make_shared<core::http::Canceler>();
    auto engine = std::make_shared<HoldingEngine>();
    auto docker = std::make_unique<EngineOrDiskClient>(
        "unix://" + socket, socket, std::make_shared<Named>("on-disk"),
        [&](std::shared_ptr<core::http::Canceler> gives_way_to)
            -> core::Result<EngineOrDiskClient::ClientPtr> {
          engine->GiveWayTo(std::move(gives_way_to));
          return EngineOrDiskClient::ClientPtr(engine);
        },
        stop, clock);
    // The request must be under way first; otherwise the cancel could come before any probe and
    // the counts below would be 0.
    ASSERT_TRUE(engine->AwaitProbe());
    if (by_stop) {
      // The probe ends at once, and no other follows; the records still answer.
      stop->Cancel();
      ASSERT_TRUE(fernwick::testing::Eventually([&] { return engine->gave_way() == 1; }));
      // The pause after the failed probe does not listen to the daemon's stop, so the clock has to
      // move before the task gets back to its loop condition, sees the cancel and ends.
      clock.Advance(EngineOrDiskClient::kProbePause);
      ASSERT_TRUE(fernwick::testing::Eventually([&] { return clock.Waiters() == 0; }));
      EXPECT_EQ(Name(docker->GetContainers()), "on-disk");
    }
    docker.reset();  // waits for the probing task
    // The task is joined by now, so the counts are final: one probe, ended by the cancel and not
    // by its one-minute limit.
    EXPECT_EQ(engine->probes(), 1);
    EXPECT_EQ(engine->gave_way(), 1);
    EXPECT_EQ(engine->timed_out(), 0) << "the probe waited out its time";
  }
}

}  // namespace
}  // namespace fernwick::environment::docker
