#include "environment/closers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/close_signal.h"
#include "core/log/log.h"
#include "core/task.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::environment {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

TEST(Closers, EmptyRegistryReturnsAtOnce) {
  Closers c;
  c.ShutdownAll();
}

TEST(Closers, OrdersCloseAscendingAndFailuresDoNotStopShutdown) {
  Closers closers;
  std::mutex mu;
  std::vector<std::string> closed;
  auto record = [&](std::string name, core::Error result = core::Error()) {
    return [&, name, result] {
      std::lock_guard<std::mutex> lock(mu);
      closed.push_back(name);
      return result;
    };
  };
  closers.AddCloser(5000, "outputs", record("outputs"));
  closers.AddCloser(100, "pipeline", record("pipeline", core::Error("disk gone")));
  closers.AddCloser(6000, "db", record("db"));
  closers.AddCloser(101, "prometheus", record("prometheus"));
  CaptureStderr();
  closers.ShutdownAll();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(closed, (std::vector<std::string>{"pipeline", "prometheus", "outputs", "db"}));
  EXPECT_THAT(err, ::testing::HasSubstr("(order 100) failed to close pipeline correctly. disk gone"));
}

TEST(Closers, ASlowCloserHoldsItsOrderAndIsReportedOncePerSecond) {
  core::ManualClock clock;
  Closers closers(clock);
  core::CloseSignal release;
  std::atomic<bool> fast_closed{false};
  std::atomic<bool> later_started{false};
  closers.AddCloser(100, "slow", [&] {
    release.Wait();
    return core::Error();
  });
  closers.AddCloser(100, "fast", [&] {
    fast_closed = true;
    return core::Error();
  });
  closers.AddCloser(300, "watcher", [&] {
    later_started = true;
    return core::Error();
  });
  CaptureStdout();
  core::Task shutdown("shutdown", [&] { closers.ShutdownAll(); });
  // Three and a half seconds of polling in 10 ms steps, each step taken only once the poller waits again.
  // Then the slow closer returns while the clock stands still: its return ends the poll's wait, so no
  // fourth report can come.
  bool stepped = true;
  for (int i = 0; i < 350 && stepped; i++) {
    stepped = clock.AwaitWaiters(1);
    clock.Advance(std::chrono::milliseconds(10));
    stepped = stepped && clock.AwaitDeadline(clock.Now() + std::chrono::milliseconds(10));
  }
  // The fast closer runs on a task of its own, which a loaded machine may not have scheduled yet.
  const bool fast_ran = pipeline::fakes::Eventually([&] { return fast_closed.load(); });
  const bool later_ran = later_started;
  release.Close();
  shutdown.Join();
  std::string out = GetCapturedStdout();  // before any check, whose failure would land in the capture
  ASSERT_TRUE(stepped) << "the shutdown stopped polling";
  EXPECT_TRUE(fast_ran);
  EXPECT_FALSE(later_ran) << "order 300 started while order 100 was still closing";
  EXPECT_TRUE(later_started);
  size_t reports = 0;
  for (size_t pos = 0; (pos = out.find("still waiting for slow (order = 100)", pos)) != std::string::npos;
       pos++) {
    reports++;
  }
  EXPECT_EQ(reports, 3u) << out;
}

}  // namespace
}  // namespace fernwick::environment
