// One poll of the host's cgroup statistics over the machine's real /proc and cgroup file system, checked
// against the same files read by the test just before and just after the poll.
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "pipeline/event.h"
#include "pipeline/input/system/cgroup/input.h"
#include "pipeline/input/system/cgroup/root.h"
#include "testing/host_cgroups.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::system::cgroup {
namespace {

using namespace std::chrono_literals;

const std::string kCgroupMount = testing::kHostCgroups;

// "key value" lines.
std::map<std::string, int64_t> KeyValues(const std::string& path) {
  std::map<std::string, int64_t> out;
  std::ifstream in(path);
  std::string key;
  int64_t value;
  while (in >> key >> value) out[key] = value;
  return out;
}

// What the files say at one moment.
struct Reading {
  int64_t cpuTotal = 0;  // the sum of the aggregate line of /proc/stat
  int64_t bootTime = 0;
  int64_t now = 0;  // Unix seconds
  std::map<std::string, int64_t> cpuacct, cpu, memory;
  struct sysinfo sys {};
};

Reading Read() {
  Reading r;
  std::ifstream stat("/proc/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream first(line.substr(line.find(' ')));
  int64_t v;
  while (first >> v) r.cpuTotal += v;
  while (std::getline(stat, line)) {
    if (line.rfind("btime ", 0) == 0) r.bootTime = std::stoll(line.substr(6));
  }
  r.cpuacct = KeyValues(kCgroupMount + "/cpuacct/cpuacct.stat");
  r.cpu = KeyValues(kCgroupMount + "/cpu/cpu.stat");
  r.memory = KeyValues(kCgroupMount + "/memory/memory.stat");
  EXPECT_EQ(sysinfo(&r.sys), 0);
  r.now =
      std::chrono::duration_cast<std::chrono::seconds>(core::SystemClock().Now().time_since_epoch()).count();
  return r;
}

// The three-decimal percentage of part in whole ticks of n CPUs, at the lower and upper ends of what the
// readings around two polls allow.
double Percent(double part, double n, double whole) { return std::round(part * n * 100000 / whole) / 1000; }

TEST(HostCgroupPollTest, EventMatchesTheRealFiles) {
  std::string why;
  if (!testing::HostHasCgroupV1(&why)) GTEST_SKIP() << why;
  std::shared_ptr<Info> info = *NewSystemInfo("/proc");
  std::shared_ptr<Root> root = NewRoot(info, kCgroupMount);
  // The previous reading of each poll lies between `prev_before` and `prev_after`.
  Reading prev_before = Read();
  std::unique_ptr<CgroupCollector> collector = std::move(*root->Resolve("/", std::nullopt));
  Reading prev_after = Read();
  EventFields base;
  base.V.emplace("cluster", "c1");
  std::shared_ptr<Input> in = *NewInputForHost(
      info, std::move(collector), {.Type = "linux_stats_v2_host", .Host = "node-1"}, 30s, base, "");

  // Memory use moves all the time; polls repeat until one falls between two equal readings of it.
  Reading before, after;
  EventPtr event;
  for (int attempt = 0; attempt < 200; attempt++) {
    if (event) {
      prev_before = std::move(before);
      prev_after = std::move(after);
    }
    // Let the host's tick counter move, so that CPU percentages have a denominator.
    ASSERT_TRUE(pipeline::fakes::Eventually([&] { return Read().cpuTotal > prev_after.cpuTotal; }));
    before = Read();
    core::Result<EventPtr> e = in->Next(BackgroundCtx());
    ASSERT_TRUE(e.ok()) << e.error().message();
    event = std::move(*e);
    after = Read();
    if (before.memory["total_rss"] == after.memory["total_rss"] &&
        before.memory["total_mapped_file"] == after.memory["total_mapped_file"]) {
      break;
    }
  }
  ASSERT_EQ(before.memory["total_rss"], after.memory["total_rss"]) << "memory use never stood still";

  struct utsname uts;
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_EQ(event->Annotations(),
            (EventAnnotations{.Source = "/", .Type = "linux_stats_v2_host", .Host = "node-1"}));
  const EventFields& fields = *event->BaseFields();
  EXPECT_EQ(fields.V.size(), 4u);
  EXPECT_EQ(fields.Find("cluster")->String(), "c1");
  EXPECT_EQ(fields.Find("osrelease")->String(), uts.release);
  EXPECT_EQ(fields.Find("ostype")->String(), uts.sysname);
  EXPECT_EQ(fields.Find("period_sec")->String(), "30");

  std::vector<std::string> names;
  std::map<std::string, double> m;
  for (const EventMetricValue& v : event->Metrics) {
    names.push_back(v.Name);
    m[v.Name] = v.Value;
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "cpu_user_percent", "cpu_system_percent", "cpu_throttled_percent", "memory_rss_bytes",
                       "memory_mapped_files_bytes", "io_read_bytes", "io_write_bytes", "io_wait_read_percent",
                       "io_wait_write_percent", "memory_swap_total_bytes", "memory_swap_bytes", "cpu_count",
                       "memory_total_bytes", "uptime_sec"}));

  // Counters: the difference lies between the smallest and the largest the readings allow.
  const double n = get_nprocs();
  const double dT_low = before.cpuTotal - prev_after.cpuTotal;
  const double dT_high = after.cpuTotal - prev_before.cpuTotal;
  ASSERT_GT(dT_low, 0);
  for (const char* key : {"user", "system"}) {
    SCOPED_TRACE(key);
    const double low = before.cpuacct[key] - prev_after.cpuacct[key];
    const double high = after.cpuacct[key] - prev_before.cpuacct[key];
    const double value = m[std::string("cpu_") + key + "_percent"];
    EXPECT_GE(value, Percent(std::max(low, 0.0), n, dT_high));
    EXPECT_LE(value, Percent(high, n, dT_low));
  }
  if (after.cpu["throttled_time"] == prev_before.cpu["throttled_time"]) {
    EXPECT_EQ(m["cpu_throttled_percent"], 0);
  } else {
    EXPECT_GE(m["cpu_throttled_percent"], 0);
  }
  // Gauges: equal to the readings around the poll.
  EXPECT_EQ(m["memory_rss_bytes"], before.memory["total_rss"]);
  EXPECT_EQ(m["memory_mapped_files_bytes"], before.memory["total_mapped_file"]);
  // Block I/O of the root group: only kernels with a proportional-weight I/O scheduler account for it.
  if (access((kCgroupMount + "/blkio/blkio.io_service_bytes_recursive").c_str(), R_OK) != 0) {
    EXPECT_TRUE(std::isnan(m["io_read_bytes"]));
    EXPECT_TRUE(std::isnan(m["io_write_bytes"]));
  }
  if (access((kCgroupMount + "/blkio/blkio.io_wait_time_recursive").c_str(), R_OK) != 0) {
    EXPECT_TRUE(std::isnan(m["io_wait_read_percent"]));
    EXPECT_TRUE(std::isnan(m["io_wait_write_percent"]));
  }
  // The host.
  const double unit = before.sys.mem_unit;
  EXPECT_EQ(m["memory_total_bytes"], static_cast<double>(before.sys.totalram) * unit);
  EXPECT_EQ(m["memory_swap_total_bytes"], static_cast<double>(before.sys.totalswap) * unit);
  if (before.sys.freeswap == after.sys.freeswap) {
    EXPECT_EQ(m["memory_swap_bytes"], static_cast<double>(before.sys.totalswap - before.sys.freeswap) * unit);
  }
  EXPECT_EQ(m["cpu_count"], n);
  EXPECT_GE(m["uptime_sec"], before.now - before.bootTime);
  EXPECT_LE(m["uptime_sec"], after.now - after.bootTime);
}

}  // namespace
}  // namespace fernwick::pipeline::input::system::cgroup
