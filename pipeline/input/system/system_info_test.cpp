/*
 * Checks the samples against small proc directories written by each test, and against the running
 * kernel through other system calls. The cases on written files also count warnings, because bad
 * input shows only there and in values left at 0 or at a limit. The counter behind WarnCount is
 * shared by the tests, so they compare its value before and after the calls under test. The last
 * test covers Sample, using the same file helper.
 */
#include "pipeline/input/system/system_info.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

#include "core/metrics/metrics.h"
#include "pipeline/input/system/sample.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::system {
namespace {

using namespace std::chrono_literals;

// A running total, meaningful only as the difference of two calls.
int64_t WarnCount() { return core::metrics::GetCounter("logger_warn_counter")->Get(); }

// A proc directory of the test's own.
class FakeProc {
 public:
  void Write(const std::string& name, const std::string& content) const {
    const std::filesystem::path path = dir_.Path(name);
    // Lets a test write nested names such as "sys/kernel/ostype" directly.
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the content is in the
    // file before anything reads it.
    std::ofstream(path) << content;
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

constexpr int64_t kNow = 1'700'000'000;

TEST(SystemInfoTest, CPUSampleFromStat) {
  struct Case {
    const char* name;
    const char* stat;
    // In the order CPU total, CPU count, uptime in seconds.
    CPUSample want;
    int warnings;
  } cases[] = {
      {"totals, CPUs and boot time",
       "cpu  10 20 30\ncpu0 1 2 3\ncpu1 4 5 6\nintr 5\nbtime 1000\n",
       {60, 2, kNow - 1000},
       0},
      {"only cpuN and a blank make a CPU line",
       "cpu 1\ncpufreq 2\ncpu12 3\ncpu\nbtime 10\n",
       {1, 1, kNow - 10},
       0},
      {"CPU lines after the boot time are not counted",
       "cpu 1\ncpu0 1\nbtime 10\ncpu1 1\n",
       {1, 1, kNow - 10},
       0},
      {"a word among the totals ends the sample", "cpu 1 x 3\ncpu0 1\nbtime 10\n", {1, 0, 0}, 1},
      {"a boot time that is no number", "cpu 1\ncpu0 1\nbtime soon\n", {1, 1, 0}, 1},
      {"no boot time", "cpu 1\ncpu0 1\n", {1, 1, 0}, 0},
      {"no whole first line", "cpu 1 2", {0, 0, 0}, 1},
  };
  // A clock standing at kNow makes the expected uptime exact: boot time 1000 gives kNow - 1000.
  core::ManualClock clock{core::Time(std::chrono::seconds(kNow))};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    proc.Write("stat", c.stat);
    std::shared_ptr<Info> info = *NewSystemInfo(proc.path(), clock);
    // Taken after the construction, which itself warns about the missing osrelease and ostype
    // files.
    const int64_t warnings = WarnCount();
    EXPECT_EQ(info->GetCPUSample(), c.want);
    EXPECT_EQ(WarnCount() - warnings, c.warnings);
  }
}

TEST(SystemInfoTest, MemorySampleFromMeminfo) {
  FakeProc proc;
  // Covers a scaled value, a plain one, an unwanted key, a word, an overflow, a foreign unit, two
  // odd shapes and a repeated key.
  proc.Write("meminfo",
             "MemTotal:        2 kB\n"
             "MemFree: 7\n"
             "HugePages_Total:       3\n"
             "MemAvailable: x kB\n"
             "SwapTotal: 99999999999999999999 kB\n"
             "SwapFree: 12 MB\n"
             "odd line with many fields\n"
             "NoColon 5\n"
             "MemFree: 9 kB\n");
  std::shared_ptr<Info> info = *NewSystemInfo(proc.path());
  const int64_t warnings = WarnCount();
  // The last of two lines of one key wins; a value that is no number reads 0, one out of range its limit.
  EXPECT_EQ(info->GetMemorySample(), (MemorySample{2048, 9 * 1024, 0, INT64_MAX, 12}));
  // The line with many fields and the one without a colon are logged below warn level, so they do
  // not count.
  EXPECT_EQ(WarnCount() - warnings, 3);  // no number, out of range, the unit MB
}

TEST(SystemInfoTest, UnreadableFilesGiveZerosAndEmptyTexts) {
  FakeProc proc;
  // The blank and the line break around the word check the trimming.
  proc.Write("sys/kernel/ostype", " Linux\n");
  // Taken before the construction this time, since the warning of the constructor is what is
  // counted.
  const int64_t warnings = WarnCount();
  core::Result<std::shared_ptr<Info>> info = NewSystemInfo(proc.path());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(WarnCount() - warnings, 1);  // osrelease
  EXPECT_EQ((*info)->GetOSInformation().Release, "");
  EXPECT_EQ((*info)->GetOSInformation().Type, "Linux");
  EXPECT_EQ((*info)->GetCPUSample(), CPUSample{});
  EXPECT_EQ((*info)->GetMemorySample(), MemorySample{});
}

// The host's own /proc, against what the kernel reports through other calls.
TEST(SystemInfoTest, RealProcAgreesWithTheKernel) {
  std::shared_ptr<Info> info = *NewSystemInfo("/proc");
  struct utsname uts;
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_EQ(info->GetOSInformation().Release, uts.release);
  EXPECT_EQ(info->GetOSInformation().Type, uts.sysname);

  // Read on both sides of the samples, so the kernel's uptime at the time of sampling lies between
  // the two.
  struct sysinfo before;
  ASSERT_EQ(sysinfo(&before), 0);
  const CPUSample cpu = info->GetCPUSample();
  const MemorySample mem = info->GetMemorySample();
  struct sysinfo after;
  ASSERT_EQ(sysinfo(&after), 0);

  // Both count the processors that are online.
  EXPECT_EQ(cpu.CpuCount, get_nprocs());
  EXPECT_GT(cpu.CpuTotal, 0);
  // The boot time is whole seconds of wall time, the kernel's uptime counts from the boot itself.
  EXPECT_GE(cpu.UpTimeSeconds, before.uptime - 2);
  EXPECT_LE(cpu.UpTimeSeconds, after.uptime + 2);
  // The counters may have advanced between the two samples, so equality is allowed.
  EXPECT_GE(info->GetCPUSample().CpuTotal, cpu.CpuTotal);

  // sysinfo counts memory in units of mem_unit bytes, so the product is comparable with the bytes
  // of the sample.
  EXPECT_EQ(mem.MemTotal, static_cast<int64_t>(before.totalram) * before.mem_unit);
  EXPECT_EQ(mem.SwapTotal, static_cast<int64_t>(before.totalswap) * before.mem_unit);
  EXPECT_GT(mem.MemAvailable, 0);
  EXPECT_LE(mem.MemFree, mem.MemTotal);
}

TEST(SampleTest, NamedCountersAddUp) {
  FakeProc proc;
  proc.Write("one", " 42\n");
  proc.Write("word", "many\n");
  // Holds a repeated name, a line of three fields, a value that is no number and a last line
  // without a line break.
  proc.Write("lines", "read_bytes: 10\nwrite_bytes: 20\nthree fields here\nbad: x\nread_bytes: 1\nlast 7");
  Sample s = NewSample();
  s.Set("a", 5);
  s.Set("a", 3);
  EXPECT_EQ(s.Get("a"), 8);
  EXPECT_EQ(s.Get("never"), 0);

  // Taken while "a" is 8, so the check at the end shows that later additions do not reach the
  // copy.
  const Sample before = s.Clone();
  const int64_t warnings = WarnCount();
  s.FromFile("a", proc.path() + "/one");
  s.FromFile("a", proc.path() + "/word");     // warns, adds nothing
  s.FromFile("a", proc.path() + "/missing");  // adds nothing
  s.FromFileLines("io.", proc.path() + "/lines");
  // A missing file is logged at debug level and so adds nothing to the warnings counted below.
  s.FromFileLines("io.", proc.path() + "/missing");
  EXPECT_EQ(WarnCount() - warnings, 3);  // "word", the line of three fields, "bad: x"
  // 8 from the two Set calls plus 42 from the file "one".
  EXPECT_EQ(s.Get("a"), 50);
  // 10 + 1 from the two lines of that name; the colon belongs to the stored name.
  EXPECT_EQ(s.Get("io.read_bytes:"), 11);
  EXPECT_EQ(s.Get("io.write_bytes:"), 20);
  EXPECT_EQ(s.Get("io.last"), 0);  // a last line without a line break is the end of the data
  EXPECT_EQ(before.Get("a"), 8);   // a clone is a copy
}

}  // namespace
}  // namespace fernwick::pipeline::input::system
