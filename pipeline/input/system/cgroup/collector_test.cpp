/*
 * Runs the collector on a fake tree of cgroup files, with a fake host sample and a clock moved by
 * hand. A test writes the group's files, builds a collector, which takes its first reading at
 * once, then changes files or clock and checks the next sample against the difference. Files meant
 * for the baseline must therefore exist before the collector is built. Every further GetSample
 * moves the baseline, so the order of calls within a test matters.
 */
#include "pipeline/input/system/cgroup/collector.h"

#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "testing/cgroup_fakes.h"

namespace fernwick::pipeline::input::system::cgroup {
namespace {

using namespace std::chrono_literals;

// A running total of logged warnings; a test compares it before and after a step, so that earlier
// warnings do not count.
int64_t WarnCount() { return core::metrics::GetCounter("logger_warn_counter")->Get(); }

class CgroupCollectorTest : public ::testing::Test {
 protected:
  // The collector keeps a reference to clock_, so it must not outlive the fixture. `rel` starts
  // with a slash, while WriteGroup takes the same group without one.
  std::unique_ptr<CgroupCollector> New(const std::string& rel) {
    core::Result<std::unique_ptr<CgroupCollector>> c = newCgroup(info_, tree_.path(), rel, clock_);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }
  // The files of group `g` in separate cpu and cpuacct hierarchies.
  void WriteGroup(const std::string& g, int64_t user, int64_t system, int64_t throttled) {
    tree_.File("cpu/" + g + "/cpu.shares", "512\n");
    tree_.File("cpu/" + g + "/cpu.cfs_period_us", "100000\n");
    // A negative quota checks that the sign survives the parsing.
    tree_.File("cpu/" + g + "/cpu.cfs_quota_us", "-1\n");
    tree_.File("cpu/" + g + "/cpu.stat",
               fmt::format("nr_periods 4\nnr_throttled 1\nthrottled_time {}\n", throttled));
    tree_.File("cpuacct/" + g + "/cpuacct.stat", fmt::format("user {}\nsystem {}\n", user, system));
    tree_.File("memory/" + g + "/memory.limit_in_bytes", "536870912\n");
    // "cache" is a key the collector does not ask for and must pass over.
    tree_.File("memory/" + g + "/memory.stat",
               "cache 1\nrss 10\nmapped_file 20\ntotal_rss 30\ntotal_mapped_file 40\n");
  }

  fakes::Tree tree_;
  std::shared_ptr<fakes::FakeInfo> info_ = std::make_shared<fakes::FakeInfo>();
  core::ManualClock clock_;
};

TEST_F(CgroupCollectorTest, CountersBecomeDifferencesOverThePeriod) {
  WriteGroup("docker/abc", 100, 50, 0);
  info_->SetCPU({1000, 4, 77});
  info_->SetMemory({.MemTotal = 8, .SwapTotal = 2});
  // Takes the baseline: 100 and 50 ticks, no throttling, a host total of 1000.
  std::unique_ptr<CgroupCollector> c = New("/docker/abc");
  EXPECT_EQ(c->GetName(), "/docker/abc");
  EXPECT_TRUE(c->Exists());

  clock_.Advance(10s);
  WriteGroup("docker/abc", 150, 70, 2'500'000'000);
  // This file did not exist at the baseline, whose totals are therefore 0. Read is 100 + 100 = 200
  // and write 7 + 0 = 7; adding the Sync or Total line would make them larger.
  tree_.File("blkio/docker/abc/blkio.io_service_bytes_recursive",
             "8:0 Read 100\n8:0 Write 7\n8:0 Sync 107\n8:16 Read 100\n8:16 Write 0\nTotal 207\n");
  info_->SetCPU({1800, 4, 87});
  const Sample s = c->GetSample();
  EXPECT_EQ(s.ts, clock_.Now());
  EXPECT_EQ(s.Period, 10'000'000'000);
  // 1800 - 1000. The CPU count and the uptime below are passed through as read.
  EXPECT_EQ(s.system.cpu.CpuTotal, 800);
  EXPECT_EQ(s.system.cpu.CpuCount, 4);
  EXPECT_EQ(s.system.cpu.UpTimeSeconds, 87);
  EXPECT_EQ(s.system.mem.SwapTotal, 2);
  EXPECT_EQ(s.cpuact.stat.user, 50);
  EXPECT_EQ(s.cpuact.stat.system, 20);
  EXPECT_EQ(s.cpu.stat.throttledTime, 2'500'000'000);
  EXPECT_EQ(s.cpu.shares, 512);
  EXPECT_EQ(s.cpu.cfsPeriodUs, 100000);
  EXPECT_EQ(s.cpu.cfsQuotaUs, -1);
  EXPECT_EQ(s.memory.limitInBytes, 536870912);
  EXPECT_EQ(s.memory.stat.rss, 10);
  EXPECT_EQ(s.memory.stat.mappedFile, 20);
  EXPECT_EQ(s.memory.stat.totalRss, 30);
  EXPECT_EQ(s.memory.stat.totalMappedFile, 40);
  EXPECT_EQ(s.blkio.ioServiceBytesRecursive.read, 200);
  EXPECT_EQ(s.blkio.ioServiceBytesRecursive.write, 7);
  EXPECT_TRUE(s.blkio.ioServiceBytesRecursive.hasValues);
  // No wait-time file was written, so its totals stay 0 and the flag stays unset.
  EXPECT_FALSE(s.blkio.ioWaitTimeRecursive.hasValues);

  // Nothing moved: every difference is 0.
  clock_.Advance(1s);
  // Also shows that raw counters, not the differences just returned, became the baseline: 150 -
  // 150 is 0, whereas 150 - 50 would be 100.
  const Sample again = c->GetSample();
  EXPECT_EQ(again.Period, 1'000'000'000);
  EXPECT_EQ(again.cpuact.stat.user, 0);
  EXPECT_EQ(again.system.cpu.CpuTotal, 0);
  EXPECT_EQ(again.blkio.ioServiceBytesRecursive.read, 0);
}

// A clock whose wall time the test sets apart from its monotonic time.
class SteppingClock final : public core::Clock {
 public:
  core::Time Now() const override { return wall; }
  core::Duration Monotonic() const override { return monotonic; }
  // Required by the interface; it evaluates the condition once and does not block.
  bool WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, core::Time,
                 const std::function<bool()>& done) override {
    return done();
  }
  core::Time wall = core::Time(std::chrono::hours(500'000));
  core::Duration monotonic = 1h;
};

TEST_F(CgroupCollectorTest, WallClockStepsDoNotChangeThePeriod) {
  WriteGroup("g", 0, 0, 0);
  SteppingClock clock;
  // Built directly because New always passes the fixture's clock_.
  std::unique_ptr<CgroupCollector> c = std::move(*newCgroup(info_, tree_.path(), "/g", clock));
  // Wall time goes back an hour while monotonic time gains two seconds. A period taken from ts
  // would be negative here.
  clock.wall -= 1h;  // set back by a time service
  clock.monotonic += 2s;
  const Sample s = c->GetSample();
  EXPECT_EQ(s.Period, 2'000'000'000);
  EXPECT_EQ(s.ts, clock.wall);
}

TEST_F(CgroupCollectorTest, BlockIOCountsOnceATotalWasNonZero) {
  WriteGroup("g", 0, 0, 0);
  const std::string wait = "blkio/g/blkio.io_wait_time_recursive";
  // The line has two fields and is skipped, so the file is readable yet gives no values.
  tree_.File(wait, "Total 0\n");
  std::unique_ptr<CgroupCollector> c = New("/g");
  EXPECT_FALSE(c->GetSample().blkio.ioWaitTimeRecursive.hasValues);
  tree_.File(wait, "8:0 Read 5\n8:0 Write 0\nTotal 5\n");
  // This call also makes 5 the baseline for the next one.
  EXPECT_TRUE(c->GetSample().blkio.ioWaitTimeRecursive.hasValues);
  // The totals drop to 0, giving 0 - 5 = -5, while the flag set by the reading before must remain.
  tree_.File(wait, "Total 0\n");
  const Sample s = c->GetSample();
  EXPECT_TRUE(s.blkio.ioWaitTimeRecursive.hasValues);
  EXPECT_EQ(s.blkio.ioWaitTimeRecursive.read, -5);  // the total went back: callers report no value
}

TEST_F(CgroupCollectorTest, OddAndVanishedFiles) {
  WriteGroup("g", 100, 50, 0);
  std::unique_ptr<CgroupCollector> c = New("/g");
  // Lines of the wrong shape are skipped; a value that is no number reads as the parser yields it.
  tree_.File("memory/g/memory.stat", "total_rss 1 2\ntotal_mapped_file 99999999999999999999\n");
  // "many" keeps the earlier 100 user ticks, so the difference is 0; system gives 60 - 50 = 10.
  tree_.File("cpuacct/g/cpuacct.stat", "user many\nsystem 60\n");
  tree_.File("cpu/g/cpu.shares", "lots\n");
  const int64_t warnings = WarnCount();
  Sample s = c->GetSample();
  // The overflowing total_mapped_file is logged at debug level and so is not among the three.
  EXPECT_EQ(WarnCount() - warnings, 3);  // the three-field line, "user many", "lots"
  // The malformed line was skipped, which leaves the 30 of the first reading.
  EXPECT_EQ(s.memory.stat.totalRss, 30);
  EXPECT_EQ(s.memory.stat.totalMappedFile, INT64_MAX);
  EXPECT_EQ(s.cpuact.stat.user, 0);
  EXPECT_EQ(s.cpuact.stat.system, 10);
  EXPECT_EQ(s.cpu.shares, 0);

  // Statistics files that cannot be read keep their last values; whole-file integers read 0.
  tree_.Remove("memory/g");
  tree_.Remove("cpuacct/g");
  s = c->GetSample();
  EXPECT_EQ(s.memory.stat.totalMappedFile, INT64_MAX);
  EXPECT_EQ(s.memory.limitInBytes, 0);
  // Both readings now hold the kept value 60, so the difference is 0.
  EXPECT_EQ(s.cpuact.stat.system, 0);
  // Exists looks at cpu.stat alone; losing the memory and cpuacct directories does not change its
  // answer.
  EXPECT_TRUE(c->Exists());
  tree_.Remove("cpu/g");
  EXPECT_FALSE(c->Exists());
}

// Neither cpu nor cpuacct exists as a directory, so both lookups fall back to cpu,cpuacct.
TEST_F(CgroupCollectorTest, CombinedCPUHierarchy) {
  tree_.File("cpu,cpuacct/g/cpu.shares", "2\n");
  tree_.File("cpu,cpuacct/g/cpuacct.stat", "user 7\nsystem 8\n");
  tree_.File("cpu,cpuacct/g/cpu.stat", "throttled_time 0\n");
  tree_.File("memory/g/memory.limit_in_bytes", "4096\n");
  std::unique_ptr<CgroupCollector> c = New("/g");
  // Rewritten after the baseline of 7 user ticks: 17 - 7 = 10.
  tree_.File("cpu,cpuacct/g/cpuacct.stat", "user 17\nsystem 8\n");
  const Sample s = c->GetSample();
  EXPECT_TRUE(c->Exists());
  EXPECT_EQ(s.cpu.shares, 2);
  EXPECT_EQ(s.cpuact.stat.user, 10);
  EXPECT_EQ(s.memory.limitInBytes, 4096);
}

TEST_F(CgroupCollectorTest, RootGroupExistsWithItsCPUStat) {
  // The bare directory must exist before the collector is built. Otherwise the path would settle
  // on cpu,cpuacct for good, and the cpu.stat written below would not be found.
  tree_.Dir("cpu");
  std::unique_ptr<CgroupCollector> c = New("/");
  EXPECT_FALSE(c->Exists());
  tree_.File("cpu/cpu.stat", "throttled_time 0\n");
  EXPECT_TRUE(c->Exists());
}

TEST_F(CgroupCollectorTest, TheRootOfAUnifiedHierarchyIsNotThere) {
  // cgroup v2 alone: no controller has a directory of its own, so there are no host statistics to read.
  tree_.File("cgroup.controllers", "cpuset cpu io memory pids\n");
  // These files lie directly in the mount point, whereas the collector looks for cpu.stat inside a
  // controller's directory, so the root group counts as absent.
  tree_.File("cpu.stat", "usage_usec 1\n");
  tree_.File("memory.stat", "anon 4096\n");
  EXPECT_FALSE(New("/")->Exists());
}

}  // namespace
}  // namespace fernwick::pipeline::input::system::cgroup
