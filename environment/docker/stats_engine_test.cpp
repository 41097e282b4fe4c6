// Container statistics on a real Docker Engine: a busybox container that holds memory, burns CPU and pings
// its own loopback, collected through the Docker environment's set-up, with every value checked against
// the container's cgroup and proc files read around the moment of the poll; its processes carry the
// container's fields; once it stops, its statistics pipelines end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/metrics/metrics.h"
#include "core/mutex.h"
#include "environment/docker/environment.h"
#include "pipeline/event.h"
#include "pipeline/output/devnull/devnull.h"
#include "testing/pipeline_fakes.h"
#include "testing/docker_engine.h"
#include "testing/host_cgroups.h"
#include "testing/recording_output.h"

namespace fernwick::environment::docker {
namespace {

using namespace std::chrono_literals;
using pipeline::fakes::Eventually;

const std::string kCgroups = "/sys/fs/cgroup";
constexpr core::Duration kSlack = 50ms;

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
  core::Time at;
  int64_t hostTicks = 0;       // the aggregate line of /proc/stat
  int64_t containerTicks = 0;  // user and system of the container's cpuacct.stat
  int64_t rss = 0;             // total_rss of its memory.stat
  int64_t loPackets = 0;       // received packets of lo in its network namespace
};

Reading Read(const std::string& group, pid_t pid) {
  Reading r;
  r.at = core::SystemClock().Now();
  std::ifstream stat("/proc/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream first(line.substr(line.find(' ')));
  int64_t v;
  while (first >> v) r.hostTicks += v;
  std::map<std::string, int64_t> acct = KeyValues(kCgroups + "/cpuacct" + group + "/cpuacct.stat");
  r.containerTicks = acct["user"] + acct["system"];
  r.rss = KeyValues(kCgroups + "/memory" + group + "/memory.stat")["total_rss"];
  std::ifstream dev("/proc/" + std::to_string(pid) + "/net/dev");
  while (std::getline(dev, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    int64_t bytes, packets;
    if (fields >> bytes >> packets) r.loPackets = packets;
  }
  return r;
}

int CpuCount() {
  std::ifstream stat("/proc/stat");
  std::string line;
  int n = 0;
  while (std::getline(stat, line)) n += line.size() > 3 && line.rfind("cpu", 0) == 0 && isdigit(line[3]);
  return n;
}

// Readings taken every few milliseconds on a task of their own while the pipelines run.
class Recorder {
 public:
  Recorder(std::string group, pid_t pid)
      : task_([this, group, pid] {
          while (!stop_) {
            Reading r = Read(group, pid);
            {
              core::MutexLock lock(mu_);
              readings_.push_back(r);
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~Recorder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (task_.joinable()) task_.join();
  }
  // The last reading at or before `t`, and the first at or after it; call once stopped.
  const Reading& Before(core::Time t) const FW_NO_THREAD_SAFETY_ANALYSIS {
    const Reading* found = &readings_.front();
    for (const Reading& r : readings_) {
      if (r.at <= t) found = &r;
    }
    return *found;
  }
  const Reading& After(core::Time t) const FW_NO_THREAD_SAFETY_ANALYSIS {
    for (const Reading& r : readings_) {
      if (r.at >= t) return r;
    }
    return readings_.back();
  }
  // The lowest and the highest value of a gauge that was read within kSlack of `t`.
  std::pair<int64_t, int64_t> Range(core::Time t, int64_t Reading::*gauge) const FW_NO_THREAD_SAFETY_ANALYSIS {
    const core::Time from = Before(t - kSlack).at;
    const core::Time to = After(t + kSlack).at;
    std::pair<int64_t, int64_t> range{INT64_MAX, INT64_MIN};
    for (const Reading& r : readings_) {
      if (r.at < from || r.at > to) continue;
      range.first = std::min(range.first, r.*gauge);
      range.second = std::max(range.second, r.*gauge);
    }
    return range;
  }
  // The lowest and the highest growth of a counter between two moments, each known only within kSlack.
  std::pair<int64_t, int64_t> Growth(core::Time from, core::Time to, int64_t Reading::*counter) const {
    const int64_t low = Before(to - kSlack).*counter - After(from + kSlack).*counter;
    return {std::max<int64_t>(low, 0), After(to + kSlack).*counter - Before(from - kSlack).*counter};
  }
  const Reading& Last() const FW_NO_THREAD_SAFETY_ANALYSIS { return readings_.back(); }

 private:
  std::atomic<bool> stop_{false};
  core::Mutex mu_;
  std::vector<Reading> readings_ FW_GUARDED_BY(mu_);
  std::thread task_;
};

std::map<std::string, double> MetricsOf(const pipeline::Event& e) {
  std::map<std::string, double> m;
  for (const pipeline::EventMetricValue& v : e.Metrics) m[v.Name] = v.Value;
  return m;
}

std::string Field(const pipeline::Event& e, std::string_view name) {
  const pipeline::FieldValue* v = e.Fields.Find(name);
  if (v == nullptr && e.BaseFields() != nullptr) v = e.BaseFields()->Find(name);
  return v ? v->String() : "";
}

TEST(DockerStatsEngineTest, AContainersStatisticsMatchItsFilesAndEndWithIt) {
  std::string why;
  testing::DockerEngine* engine = testing::DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  if (!testing::HostHasCgroupV1(&why)) GTEST_SKIP() << why;
  // An internal network of the test's own gives the container an address; no traffic leaves the host.
  const std::string network = "fernwick-stats-" + std::to_string(getpid());
  ASSERT_TRUE(engine->Api("POST", "/networks/create",
                          R"({"Name":")" + network + R"(","Driver":"bridge","Internal":true})")
                  .ok());
  core::Result<std::string> id = engine->Run(
      {.Cmd = {"sh", "-c", "ping -q 127.0.0.1 >/dev/null & x=$(yes | head -c 16777216); while :; do :; done"},
       .Name = "stats-web",
       .Memory = 64 << 20,
       .CpuPeriod = 100000,
       .CpuQuota = 50000,
       .CpuShares = 512,
       .NetworkMode = network});
  ASSERT_TRUE(id.ok()) << id.error().message();
  core::Result<std::string> inspect = engine->Api("GET", "/containers/" + *id + "/json");
  ASSERT_TRUE(inspect.ok());
  const size_t at = inspect->find("\"Pid\":");
  ASSERT_NE(at, std::string::npos);
  const pid_t pid = std::stoi(inspect->substr(at + 6));
  const std::string group = "/docker/" + *id;

  for (const char* rate : {"docker_container_stats_handlers_rate", "docker_container_net_stats_handlers_rate"}) {
    core::metrics::GetRate(rate)->Reset();
  }
  auto recording = fernwick::testing::RecordingOutput::Acknowledging("splunk");
  Instance instance;
  instance.Type = "docker";
  instance.Annotations.Host = "node1";
  configuration::Configuration_General general;
  general.FieldsPrefix = "docker_";
  instance.Configuration.General = general;
  configuration::Configuration_GeneralDocker docker;
  docker.Url = engine->Url();
  docker.DockerRootFolder = engine->DataRoot();
  docker.Timeout = 10s;
  instance.Configuration.GeneralDocker = docker;
  configuration::Configuration_InputSystem system;
  system.DisabledHost = true;
  system.DisabledCgroup = false;
  system.StatsInterval = 1s;
  system.PathCgroups = kCgroups;
  system.PathProc = "/proc";
  system.TypeCgroup = "docker_stats_v2_cgroup";
  system.OutputCgroup = "devnull";  // container statistics go to Output all the same
  instance.Configuration.InputSystem = system;
  configuration::Configuration_InputNetwork net;
  net.StatsInterval = 1s;
  net.PathProc = "/proc";
  net.Type = "docker_net_stats";
  instance.Configuration.InputNetworkStats = net;
  configuration::Configuration_InputProc proc;
  proc.StatsInterval = 1s;
  proc.PathProc = "/proc";
  proc.OutputHost = "devnull";  // the host's own processes are not looked at
  proc.OutputCgroup = "splunk";
  proc.SourceCgroup = "container-processes";
  proc.IndexCgroup = "procs";
  instance.Configuration.InputProc = proc;
  instance.IPResolver = pipeline::input::system::netsockettable::NewIPResolver();

  Environment environment;
  ASSERT_TRUE(environment.PreInitialize(instance).ok());
  ASSERT_EQ(instance.ProcStatPipes.size(), 1u);
  instance.OutputFactory = pipeline::output::NewFactory(
      {{"", recording}, {"splunk", recording}, {"devnull", pipeline::output::devnull::NewBuilder()}});
  ASSERT_TRUE(instance.SetupHostStats().ok());
  ASSERT_TRUE(instance.InitProcStats().ok());
  Recorder recorder(group, pid);
  ASSERT_TRUE(environment.Initialize(instance).ok());

  // A few polls of each kind, once the memory is held.
  auto is_cgroup = [&](const pipeline::Event& e) { return e.Annotations().Type == "docker_stats_v2_cgroup"; };
  auto is_lo = [&](const pipeline::Event& e) { return Field(e, "device") == "lo"; };
  auto is_process = [&](const pipeline::Event& e) { return Field(e, "cpuset") == group; };
  // The memory is held once the command substitution has ended: only the shell and ping are left. Before
  // that it grows, and a poll delayed on a busy host may read more than the readings around its time stamp.
  auto processes_left = [&] {
    std::ifstream procs(kCgroups + "/memory" + group + "/cgroup.procs");
    size_t n = 0;
    for (std::string line; std::getline(procs, line);) n++;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return processes_left() == 2 && Read(group, pid).rss > (16 << 20); }, 60s));
  const core::Time held = core::SystemClock().Now();
  const size_t before = recording->published();
  ASSERT_TRUE(Eventually([&] { return recording->published() >= before + 40; }, 120s));

  // The container stops: every statistics pipeline of it ends, and its handlers are gone.
  recorder.Stop();  // its files go with it
  ASSERT_TRUE(engine->Api("POST", "/containers/" + *id + "/kill").ok());
  ASSERT_TRUE(Eventually([&] {
    std::optional<core::metrics::RateReport> net_rate =
        core::metrics::GetRate("docker_container_net_stats_handlers_rate")->Get();
    std::optional<core::metrics::RateReport> rate = core::metrics::GetRate("docker_container_stats_handlers_rate")->Get();
    // The cgroup statistics and the process enrichment each count one up and one down.
    return net_rate && net_rate->Min == 0 && rate && rate->Count >= 4 && rate->Min == 0;
  }, 60s));
  instance.ShutdownAll();
  ASSERT_TRUE(engine->Remove(*id).ok());
  EXPECT_TRUE(engine->Api("DELETE", "/networks/" + network).ok());

  std::vector<const pipeline::Event*> cgroup, lo;
  size_t processes = 0;
  for (const pipeline::EventPtr& e : recording->events()) {
    // Only the polls the readings surround.
    const bool surrounded = e->Time + kSlack < recorder.Last().at;
    if (is_cgroup(*e) && surrounded) cgroup.push_back(e.get());
    if (is_lo(*e) && surrounded) lo.push_back(e.get());
    if (is_process(*e)) {
      processes++;
      // The container's processes carry its fields and the routing of container processes.
      EXPECT_EQ(Field(*e, "docker_container_id"), *id);
      EXPECT_EQ(Field(*e, "docker_container_name"), "stats-web");
      EXPECT_EQ(e->Annotations().Source, "container-processes");
      EXPECT_EQ(e->Annotations().Index, "procs");
      EXPECT_EQ(e->Annotations().Output, "splunk");
    }
  }
  EXPECT_GE(processes, 2u);  // the shell and ping, at least once
  ASSERT_GE(cgroup.size(), 3u);
  ASSERT_GE(lo.size(), 3u);

  const double cpus = CpuCount();
  size_t polls_of_held_memory = 0;
  size_t polls_with_a_known_share = 0;
  for (size_t k = 1; k < cgroup.size(); k++) {
    SCOPED_TRACE(k);
    const pipeline::Event& e = *cgroup[k];
    EXPECT_EQ(e.Annotations().Source, "/docker/container/" + *id);
    EXPECT_EQ(Field(e, "docker_stats_object"), "container");
    EXPECT_EQ(Field(e, "docker_container_name"), "stats-web");
    std::map<std::string, double> m = MetricsOf(e);
    EXPECT_EQ(m["cpu_limit_percent"], 50);
    EXPECT_EQ(m["cpu_request_percent"], 50);
    EXPECT_EQ(m["memory_limit_bytes"], 64 << 20);
    // The resident memory lies between what the file said just before and just after the poll.
    if (e.Time > held) {
      polls_of_held_memory++;
      auto [rss_low, rss_high] = recorder.Range(e.Time, &Reading::rss);
      EXPECT_GE(m["memory_rss_bytes"], rss_low);
      EXPECT_LE(m["memory_rss_bytes"], rss_high);
    }
    // The CPU share is the container's ticks over the host's since the previous poll.
    auto [cg_low, cg_high] = recorder.Growth(cgroup[k - 1]->Time, e.Time, &Reading::containerTicks);
    auto [host_low, host_high] = recorder.Growth(cgroup[k - 1]->Time, e.Time, &Reading::hostTicks);
    const double busy = m["cpu_user_percent"] + m["cpu_system_percent"];
    EXPECT_GE(busy + 0.002, cg_low * cpus * 100 / host_high);
    // Only readings taken between the two polls bound the share from above. On a busy host a poll held back
    // after it woke stamps its time late, close to the next poll's, and the readings can be held back as
    // long: then none lies between the two, and nothing bounds the share.
    if (host_low == 0) continue;
    polls_with_a_known_share++;
    EXPECT_LE(busy - 0.002, cg_high * cpus * 100 / host_low);
    if (cg_low > 0) {
      EXPECT_GT(busy, 0);
    }
  }
  EXPECT_GE(polls_of_held_memory, 2u);
  EXPECT_GE(polls_with_a_known_share, 2u);
  for (size_t k = 1; k < lo.size(); k++) {
    SCOPED_TRACE(k);
    const pipeline::Event& e = *lo[k];
    EXPECT_EQ(e.Annotations().Type, "docker_net_stats");
    EXPECT_EQ(Field(e, "docker_container_id"), *id);
    auto [low, high] = recorder.Growth(lo[k - 1]->Time, e.Time, &Reading::loPackets);
    const double packets = MetricsOf(e)["r_packets"];
    EXPECT_GE(packets, low);
    EXPECT_LE(packets, high);
  }
  EXPECT_GT(recorder.Last().loPackets, 0);  // the pings were seen
}

}  // namespace
}  // namespace fernwick::environment::docker
