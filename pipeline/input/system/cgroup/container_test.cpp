// The cgroup of a real container of a private Docker Engine: found by its id, and measured.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include "pipeline/event.h"
#include "pipeline/input/system/cgroup/input.h"
#include "pipeline/input/system/cgroup/root.h"
#include "testing/docker_engine.h"
#include "testing/host_cgroups.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::system::cgroup {
namespace {

using namespace std::chrono_literals;

const std::string kCgroups = testing::kHostCgroups;

int64_t Value(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string k;
  int64_t v;
  while (in >> k >> v) {
    if (k == key) return v;
  }
  return 0;
}

TEST(ContainerCgroupTest, FoundByIdAndMeasured) {
  std::string why;
  if (!testing::HostHasCgroupV1(&why)) GTEST_SKIP() << why;
  testing::DockerEngine* engine = testing::DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  // Busy on one CPU, held to half a CPU by its quota, with 512 shares and 64 MiB of memory.
  core::Result<std::string> id = engine->Run({.Cmd = {"sh", "-c", "while :; do :; done"},
                                              .Memory = 64 << 20,
                                              .CpuPeriod = 100000,
                                              .CpuQuota = 50000,
                                              .CpuShares = 512});
  ASSERT_TRUE(id.ok()) << id.error().message();

  std::shared_ptr<Info> info = *NewSystemInfo("/proc");
  std::shared_ptr<Root> root = NewRoot(info, kCgroups);
  // By the full id and by the short id "docker ps" shows.
  for (const std::string& key : {*id, id->substr(0, 12)}) {
    core::Result<std::unique_ptr<CgroupCollector>> c =
        root->Resolve(key, *core::Regexp::Compile("^/docker/"));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ((*c)->GetName(), "/docker/" + *id);
    EXPECT_TRUE((*c)->Exists());
  }

  EventFields base;
  std::shared_ptr<Input> in =
      *NewInput(root, *id, std::nullopt, {}, 1s, base, "docker.", 0, 0, 0, 0, /*calculateLimits=*/true);
  // The first poll resolves the group and reports the moments since.
  ASSERT_TRUE(in->Next(BackgroundCtx()).ok());
  const std::string group = "/docker/" + *id;
  const std::string cpuacct = kCgroups + "/cpuacct" + group + "/cpuacct.stat";
  const std::string cpu = kCgroups + "/cpu" + group + "/cpu.stat";
  const int64_t used = Value(cpuacct, "user") + Value(cpuacct, "system");
  const int64_t throttled = Value(cpu, "throttled_time");
  // Half a CPU for a while: its time grows, and so does the time the quota held it back.
  ASSERT_TRUE(pipeline::fakes::Eventually([&] {
    return Value(cpuacct, "user") + Value(cpuacct, "system") >= used + 20 &&
           Value(cpu, "throttled_time") > throttled;
  }));
  core::Result<EventPtr> e = in->Next(BackgroundCtx());
  ASSERT_TRUE(e.ok()) << e.error().message();
  std::map<std::string, double> m;
  for (const EventMetricValue& v : (*e)->Metrics) m[v.Name] = v.Value;
  EXPECT_EQ((*e)->Metrics.size(), 13u);
  EXPECT_EQ((*e)->Annotations().Source, *id);
  const double busy = m["docker.cpu_user_percent"] + m["docker.cpu_system_percent"];
  EXPECT_GT(busy, 0);
  EXPECT_LT(busy, 100);  // the quota allows half a CPU
  EXPECT_GT(m["docker.cpu_throttled_percent"], 0);
  EXPECT_GT(m["docker.memory_rss_bytes"], 0);
  EXPECT_EQ(m["docker.cpu_limit_percent"], 50);
  EXPECT_EQ(m["docker.cpu_request_percent"], 50);
  EXPECT_EQ(m["docker.memory_limit_bytes"], 64 << 20);
  EXPECT_TRUE(std::isnan(m["docker.memory_request_bytes"]));

  // Once the container is gone, so is its group: no more events.
  ASSERT_TRUE(engine->Remove(*id).ok());
  ASSERT_TRUE(pipeline::fakes::Eventually([&] { return access(cpu.c_str(), F_OK) != 0; }));
  EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kNoData));
}

}  // namespace
}  // namespace fernwick::pipeline::input::system::cgroup
