/*
 * Tests the entropy check alone and under the interval runner, with temporary files in place of
 * the kernel's. A manual clock drives the runner one interval at a time, so the tests change the
 * file only while the task is waiting. One test reads the real kernel files and skips itself where
 * the pool is not 256 bits.
 */
#include "diagnostics/entropy/entropy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/temp_dir.h"

namespace fernwick::diagnostics {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class EntropyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("entropy_avail");
    pool_ = dir_.Path("poolsize");
    std::ofstream(pool_) << "4096\n";  // a kernel before 5.18, whose pool fills and drains
  }
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the next read; each call replaces what was there.
  void Write(const std::string& content) { std::ofstream(path_) << content; }

  fernwick::testing::TempDir dir_;
  std::string path_;
  std::string pool_;
};

// Waits until the check's task has run `runs` times, which shows as it waiting on the clock again.
void AdvanceOneRun(core::ManualClock& clock, std::chrono::seconds interval) {
  // The task must be waiting before the clock moves, or the advance could come before its first
  // run is over.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(interval);
  // The task wakes, runs, and waits again with the next deadline.
  ASSERT_TRUE(clock.AwaitDeadline(clock.Now() + interval)) << "the check did not run";
}

TEST_F(EntropyTest, AlarmsWhileLowAndOneAlarmOffOnly) {
  Write("500\n");
  auto check = entropy::New({{"path", path_}}, pool_);
  ASSERT_TRUE(check.ok()) << check.error().message();
  core::ManualClock clock;
  // Begun before Start, since the first run prints without waiting for the clock.
  CaptureStdout();
  auto interval = NewIntervalCheck({{"interval", "10s"}}, std::move(*check), clock);
  ASSERT_TRUE(interval->Start().ok());
  AdvanceOneRun(clock, std::chrono::seconds(10));  // low again
  Write("900");
  AdvanceOneRun(clock, std::chrono::seconds(10));  // recovered: one ALARM-OFF
  Write("500");
  AdvanceOneRun(clock, std::chrono::seconds(10));  // low
  Write("3000");
  AdvanceOneRun(clock, std::chrono::seconds(10));  // recovered again: nothing
  EXPECT_TRUE(interval->Close().ok());
  // Joins the task, which Close does not, so that nothing is still printing when the output is
  // read.
  interval.reset();
  const std::string low = "ALARM-ON \"node-entropy\" entropy value 500 is below the threshold 800\n";
  // Five runs, the one at the start and four advances, read 500, 500, 900, 500 and 3000; the last
  // prints nothing.
  EXPECT_EQ(GetCapturedStdout(), low + low + "ALARM-OFF \"node-entropy\"\n" + low);
}

TEST_F(EntropyTest, UnreadableNumbersAlarm) {
  Write("abc");
  // Set-up succeeds although the file holds no number, as New does not read it.
  auto check = entropy::New({{"path", path_}, {"threshold", "100"}}, pool_);
  ASSERT_TRUE(check.ok());
  core::Error err = (*check)->Do();
  EXPECT_EQ(err.message(), "failed to parse abc as int - strconv.ParseInt: parsing \"abc\": invalid syntax");
  // The same check object sees the new content, blanks around the number included.
  Write(" 150 \n");
  EXPECT_TRUE((*check)->Do().ok());
}

// Covers both sides of the lowered threshold: with a pool of 256 the default 800 drops to 256, so
// 256 passes and 255 alarms, while thresholds of 100 and 200 are kept. A pool of 4096, or no pool
// file, leaves 800 in force.
TEST_F(EntropyTest, AFullPoolOfTwoHundredFiftySixBitsIsHealthy) {
  struct Case {
    std::string pool;  // empty: no pool size file
    std::string threshold;
    std::string value;
    std::string alarm;  // empty: healthy
  } cases[] = {
      {"256", "", "256", ""},
      {"256", "", "255", "entropy value 255 is below the threshold 256"},
      {"256", "100", "150", ""},
      {"256", "200", "150", "entropy value 150 is below the threshold 200"},
      {"4096", "", "256", "entropy value 256 is below the threshold 800"},
      {"", "", "256", "entropy value 256 is below the threshold 800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool + " " + c.threshold + " " + c.value);
    // SetUp wrote a pool file, which must go for the case that has none.
    std::filesystem::remove(pool_);
    if (!c.pool.empty()) std::ofstream(pool_) << c.pool << "\n";
    Write(c.value + "\n");
    Settings settings{{"path", path_}};
    // Left out of the settings when empty, so that the default applies instead of a failed parse.
    if (!c.threshold.empty()) settings["threshold"] = c.threshold;
    auto check = entropy::New(settings, pool_);
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(std::string((*check)->Do().message()), c.alarm);
  }
}

TEST(Entropy, ThisHostsKernelWithAFullPoolIsHealthy) {
  int pool = 0;
  std::ifstream(entropy::kPoolSizePath) >> pool;
  // `pool` is also 0 when the file cannot be read, which skips the test too.
  if (pool != 256) GTEST_SKIP() << "the pool of this kernel holds " << pool << " bits";
  auto check = entropy::New({{"path", "/proc/sys/kernel/random/entropy_avail"}});
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE((*check)->Do().ok()) << (*check)->Do().message();
}

TEST_F(EntropyTest, SetUpErrors) {
  EXPECT_EQ(entropy::New({}).error().message(), "path must be set");
  // Only the start is compared, as the rest is the system's error text.
  EXPECT_THAT(std::string(entropy::New({{"path", path_ + ".missing"}}).error().message()),
              ::testing::StartsWith("cannot read " + path_ + ".missing. "));
  // The file must exist now, or New would fail on the path before it reached the threshold.
  Write("1");
  EXPECT_EQ(entropy::New({{"path", path_}, {"threshold", "x"}}).error().message(),
            "failed to parse x as int - strconv.ParseInt: parsing \"x\": invalid syntax");
  auto check = entropy::New({{"path", path_}}, pool_);
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(NewIntervalCheck({}, std::move(*check))->Start().message(), "interval must be set");
  // Made anew for each case, because the runner before took ownership of the last one.
  check = entropy::New({{"path", path_}}, pool_);
  EXPECT_EQ(NewIntervalCheck({{"interval", "0s"}}, std::move(*check))->Start().message(),
            "interval must be above zero, have 0s");
  check = entropy::New({{"path", path_}}, pool_);
  EXPECT_EQ(NewIntervalCheck({{"interval", "often"}}, std::move(*check))->Start().message(),
            "time: invalid duration \"often\"");
}

}  // namespace
}  // namespace fernwick::diagnostics
