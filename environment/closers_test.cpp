#include "environment/closers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/close_signal.h"
#include "core/log/log.h"
#include "core/task.h"

namespace fernwick::environment {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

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
  EXPECT_THAT(err, testing::HasSubstr("(order 100) failed to close pipeline correctly. disk gone"));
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
  std::atomic<bool> finished{false};
  core::Task shutdown("shutdown", [&] {
    closers.ShutdownAll();
    finished = true;
  });
  // Three and a half seconds of polling in 10 ms steps, each step taken only once the poller waits again.
  for (int i = 0; i < 350; i++) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(clock.AwaitDeadline(clock.Now() + std::chrono::milliseconds(10)));
  }
  // The fast closer's own task may not have been scheduled yet on a busy machine.
  for (int i = 0; i < 30000 && !fast_closed; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fast_closed);
  EXPECT_FALSE(later_started);
  release.Close();
  for (int i = 0; i < 30000 && !finished; i++) {
    clock.Advance(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  shutdown.Join();
  EXPECT_TRUE(later_started);
  std::string out = GetCapturedStdout();
  size_t reports = 0;
  for (size_t pos = 0; (pos = out.find("still waiting for slow (order = 100)", pos)) != std::string::npos;
       pos++) {
    reports++;
  }
  EXPECT_EQ(reports, 3u) << out;
}

}  // namespace
}  // namespace fernwick::environment
