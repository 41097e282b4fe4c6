/*
 * Drives the input through its two factory functions with scripted collaborators instead of a real
 * cgroup file system. A test queues samples in a deque, the input resolves a collector that reads
 * from that deque, and each call of Next that reaches the collector takes one sample off the
 * front. TenSeconds gives the common sample with round numbers, which tests alter to reach a
 * single edge case. The resulting event is flattened by Of into names in order and values by name.
 */
#include "pipeline/input/system/cgroup/input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "pipeline/event.h"
#include "testing/cgroup_fakes.h"

namespace fernwick::pipeline::input::system::cgroup {
namespace {

using namespace std::chrono_literals;

// In nanoseconds, the unit the samples here use for the period, throttled time and I/O wait.
constexpr int64_t kSecond = 1'000'000'000;

// A collector that answers the samples the test queues.
class ScriptedCollector final : public CgroupCollector {
 public:
  // Both pointers are borrowed and must outlive the collector. Sharing them lets a test queue
  // samples or make the group vanish after the input has taken the collector over.
  explicit ScriptedCollector(std::deque<Sample>* samples, bool* exists)
      : samples_(samples), exists_(exists) {}
  bool Exists() const override { return *exists_; }
  const std::string& GetName() const override { return name_; }
  // The deque must not be empty, as front() on an empty one is undefined: queue one sample for
  // each poll that finds the group existing.
  Sample GetSample() override {
    Sample s = samples_->front();
    samples_->pop_front();
    return s;
  }

 private:
  std::deque<Sample>* samples_;
  bool* exists_;
  std::string name_ = "/docker/abc";
};

// A root that finds the group once `found` is set, counting lookups.
class ScriptedRoot final : public Root {
 public:
  const std::string& GetPath() const override { return path_; }
  core::Result<std::unique_ptr<CgroupCollector>> Resolve(std::string_view id,
                                                         const std::optional<core::Regexp>&) override {
    // Recorded before `found` is checked, so failed lookups count too. The filter is ignored.
    lookups.emplace_back(id);
    if (!found) return core::Error("EOF", core::ErrorKind::kNotFound);
    // The collector points into this root, which the input keeps alive through its shared pointer.
    return std::unique_ptr<CgroupCollector>(std::make_unique<ScriptedCollector>(&samples, &exists));
  }

  std::vector<std::string> lookups;
  bool found = true;
  bool exists = true;
  std::deque<Sample> samples;

 private:
  std::string path_ = "/sys/fs/cgroup";
};

// A sample over 10 s in which the host's CPUs ran 800 ticks.
Sample TenSeconds() {
  Sample s;
  s.ts = core::Time(std::chrono::seconds(1'700'000'000));
  s.Period = 10 * kSecond;
  // 800 ticks over 4 CPUs are 200 per CPU, so the 100 user ticks below come out as 50 percent and
  // the 50 system ticks as 25.
  s.system.cpu = {800, 4, 3600};
  s.system.mem = {.MemTotal = 16, .SwapTotal = 8, .SwapFree = 3};
  s.cpuact.stat = {100, 50};
  s.memory.stat.totalRss = 30;
  s.memory.stat.totalMappedFile = 40;
  s.cpu.shares = 1024;
  s.cpu.cfsPeriodUs = 100000;
  // Half of the period above, so the derived CPU limit is 50 percent; the 1024 shares derive a
  // request of 100.
  s.cpu.cfsQuotaUs = 50000;
  s.memory.limitInBytes = 536870912;
  return s;
}

// An event's metrics in two forms: the names keep the event's order, which the map loses, and the
// map serves lookups.
struct Metrics {
  std::vector<std::string> names;
  std::map<std::string, double> values;
  // at() throws for an absent name, so a misspelled metric fails the test instead of reading as 0.
  double operator[](const std::string& name) const { return values.at(name); }
};

Metrics Of(const Event& e) {
  Metrics m;
  for (const EventMetricValue& v : e.Metrics) {
    m.names.push_back(v.Name);
    m.values[v.Name] = v.Value;
  }
  return m;
}

// GoogleTest builds a new fixture for each test, so lookups and queued samples do not carry over
// from one to the next.
class CgroupInputTest : public ::testing::Test {
 protected:
  std::shared_ptr<Input> Container(double cpuLimit = 0, double cpuRequest = 0, double memoryLimit = 0,
                                   double memoryRequest = 0, bool calculate = true) {
    EventFields base;
    base.V.emplace("cluster", "c1");
    // Source is left empty so that it is filled from the id, "abc". With the default arguments
    // nothing is declared and the limits come from the sample.
    return *NewInput(root_, "abc", std::nullopt, {.Type = "stats"}, 30s, base, "docker.", cpuLimit,
                     cpuRequest, memoryLimit, memoryRequest, calculate);
  }
  // One poll over `s`.
  Metrics Poll(Input& in, const Sample& s) {
    root_->samples.push_back(s);
    core::Result<EventPtr> e = in.Next(BackgroundCtx());
    // An ASSERT macro would not compile in a function that returns a value. A failed poll is
    // recorded here and yields empty Metrics.
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e.ok() ? Of(**e) : Metrics{};
  }

  std::shared_ptr<ScriptedRoot> root_ = std::make_shared<ScriptedRoot>();
};

TEST_F(CgroupInputTest, ContainerEvent) {
  std::shared_ptr<Input> in = Container();
  EXPECT_EQ(in->Name(), "cgroup");
  std::shared_ptr<const PipelineConfiguration> conf = *in->Initialize(BackgroundCtx());
  EXPECT_EQ(conf->Polling, 30s);
  EXPECT_EQ(conf->MaxPolling, 30s);
  EXPECT_EQ(conf->Streaming, StreamingType::periodic);
  EXPECT_EQ(conf->Annotations->Source, "abc");

  Sample s = TenSeconds();
  // 2.5 s in integer arithmetic; over the 10 s period that is 25 percent.
  s.cpu.stat.throttledTime = 25 * kSecond / 10;
  s.blkio.ioServiceBytesRecursive = {4096, 512, true};
  // Half a second of read wait in 10 s gives 5 percent. The write side is a measured zero and must
  // be reported as 0, not NaN.
  s.blkio.ioWaitTimeRecursive = {kSecond / 2, 0, true};
  root_->samples.push_back(s);
  core::Result<EventPtr> e = in->Next(BackgroundCtx());
  ASSERT_TRUE(e.ok());
  const Event& event = **e;
  EXPECT_EQ(event.Time, s.ts);
  EXPECT_EQ(event.Annotations(), (EventAnnotations{.Source = "abc", .Type = "stats"}));
  EXPECT_EQ(event.BaseFields()->Find("cluster")->String(), "c1");
  EXPECT_EQ(event.BaseFields()->Find("period_sec")->String(), "30");
  EXPECT_TRUE(event.Fields.V.empty());
  EXPECT_TRUE(event.Message.empty());
  EXPECT_FALSE(event.CanAck());
  const Metrics m = Of(event);
  // Compares the whole list, so it pins the order as well as the prefix: nine common names, then
  // the four of a container.
  EXPECT_EQ(m.names,
            (std::vector<std::string>{
                "docker.cpu_user_percent", "docker.cpu_system_percent", "docker.cpu_throttled_percent",
                "docker.memory_rss_bytes", "docker.memory_mapped_files_bytes", "docker.io_read_bytes",
                "docker.io_write_bytes", "docker.io_wait_read_percent", "docker.io_wait_write_percent",
                "docker.cpu_limit_percent", "docker.cpu_request_percent", "docker.memory_limit_bytes",
                "docker.memory_request_bytes"}));
  EXPECT_EQ(m["docker.cpu_user_percent"], 50);  // 100 of 800 ticks of 4 CPUs: half a CPU
  EXPECT_EQ(m["docker.cpu_system_percent"], 25);
  EXPECT_EQ(m["docker.cpu_throttled_percent"], 25);
  EXPECT_EQ(m["docker.memory_rss_bytes"], 30);
  EXPECT_EQ(m["docker.memory_mapped_files_bytes"], 40);
  EXPECT_EQ(m["docker.io_read_bytes"], 4096);
  EXPECT_EQ(m["docker.io_write_bytes"], 512);
  EXPECT_EQ(m["docker.io_wait_read_percent"], 5);
  EXPECT_EQ(m["docker.io_wait_write_percent"], 0);
  EXPECT_EQ(m["docker.cpu_limit_percent"], 50);
  EXPECT_EQ(m["docker.cpu_request_percent"], 100);
  EXPECT_EQ(m["docker.memory_limit_bytes"], 536870912);
  // The sample offers a memory limit but nothing to derive a request from.
  EXPECT_TRUE(std::isnan(m["docker.memory_request_bytes"]));
  EXPECT_EQ(root_->lookups, std::vector<std::string>{"abc"});
}

TEST_F(CgroupInputTest, ValuesThatCannotBeComputed) {
  // Each case changes one aspect of the TenSeconds sample and lists just the metrics it cares
  // about, without the prefix.
  struct Case {
    const char* name;
    void (*change)(Sample&);
    std::vector<std::pair<std::string, double>> want;  // NAN for no value
  } cases[] = {
      {"no host CPU progress",
       [](Sample& s) { s.system.cpu.CpuTotal = 0; },
       {{"cpu_user_percent", NAN}, {"cpu_system_percent", NAN}, {"memory_rss_bytes", 30}}},
      {"a CPU counter that went back",
       [](Sample& s) { s.cpuact.stat.user = -5; },
       {{"cpu_user_percent", NAN}, {"cpu_system_percent", 25}}},
      {"throttling that went back",
       [](Sample& s) { s.cpu.stat.throttledTime = -1; },
       {{"cpu_throttled_percent", NAN}}},
      {"1 ns of throttling in 10 s",
       [](Sample& s) { s.cpu.stat.throttledTime = 1; },
       {{"cpu_throttled_percent", 0}}},
      {"no block-I/O accounting",
       [](Sample&) {},
       {{"io_read_bytes", NAN},
        {"io_write_bytes", NAN},
        {"io_wait_read_percent", NAN},
        {"io_wait_write_percent", NAN}}},
      {"block-I/O totals that went back",
       [](Sample& s) {
         s.blkio.ioServiceBytesRecursive = {-100, 5, true};
         // 3 ns in 10 s is 0.00003 percent and rounds to 0, whereas the negative write total gives
         // no value.
         s.blkio.ioWaitTimeRecursive = {3, -3, true};
       },
       {{"io_read_bytes", NAN},
        {"io_write_bytes", 5},
        {"io_wait_read_percent", 0},
        {"io_wait_write_percent", NAN}}},
      {"no quota, two shares, no memory limit",
       [](Sample& s) {
         s.cpu.cfsQuotaUs = -1;
         // 2 × 100 ÷ 1024 = 0.1953, which three decimals cut to 0.195.
         s.cpu.shares = 2;
         s.memory.limitInBytes = 9223372036854771712;
       },
       {{"cpu_limit_percent", NAN}, {"cpu_request_percent", 0.195}, {"memory_limit_bytes", NAN}}},
      {"the first memory limit that counts as none",
       [](Sample& s) { s.memory.limitInBytes = 7'999'999'999'999; },
       {{"memory_limit_bytes", NAN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new input per case; the root is shared, but each poll consumes the one sample it queued.
    std::shared_ptr<Input> in = Container();
    Sample s = TenSeconds();
    c.change(s);
    const Metrics m = Poll(*in, s);
    for (const auto& [name, want] : c.want) {
      SCOPED_TRACE(name);
      // NaN compares unequal even to itself, so EXPECT_EQ could not check it.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(m["docker." + name])) << m["docker." + name];
      } else {
        EXPECT_EQ(m["docker." + name], want);
      }
    }
  }
}

TEST_F(CgroupInputTest, DeclaredLimitsWinOverTheFiles) {
  // 25.0004 has a fourth decimal, to be rounded away to 25, while 1024.5 must keep its fraction
  // although it is a byte count.
  std::shared_ptr<Input> declared = Container(150, 25.0004, 1024.5, 512, false);
  Metrics m = Poll(*declared, TenSeconds());
  EXPECT_EQ(m["docker.cpu_limit_percent"], 150);
  EXPECT_EQ(m["docker.cpu_request_percent"], 25);
  EXPECT_EQ(m["docker.memory_limit_bytes"], 1024.5);
  EXPECT_EQ(m["docker.memory_request_bytes"], 512);
  // Without a declaration and without calculation there is nothing to report.
  std::shared_ptr<Input> none = Container(0, 0, 0, 0, false);
  m = Poll(*none, TenSeconds());
  for (const char* name :
       {"cpu_limit_percent", "cpu_request_percent", "memory_limit_bytes", "memory_request_bytes"}) {
    EXPECT_TRUE(std::isnan(m[std::string("docker.") + name])) << name;
  }
}

TEST_F(CgroupInputTest, NoDataUntilTheGroupIsThere) {
  std::shared_ptr<Input> in = Container();
  root_->found = false;
  // Both polls fail in the lookup, before a collector exists, so no sample needs to be queued.
  for (int i = 0; i < 2; i++) {
    core::Result<EventPtr> e = in->Next(BackgroundCtx());
    ASSERT_FALSE(e.ok());
    // The root answers kNotFound; the input must turn that into kNoData.
    EXPECT_TRUE(e.error().Is(core::ErrorKind::kNoData));
  }
  EXPECT_EQ(root_->lookups.size(), 2u);  // a lookup at every poll

  root_->found = true;
  // The lookup now succeeds, but the group does not exist, so the poll ends before a sample is
  // taken and the queue may stay empty.
  root_->exists = false;
  EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kNoData));
  root_->exists = true;
  Sample empty = TenSeconds();
  // A zero period makes the input discard this sample. It is consumed nonetheless, so the poll
  // below reads the next one.
  empty.Period = 0;
  root_->samples.push_back(empty);
  EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kNoData));
  EXPECT_TRUE(Poll(*in, TenSeconds()).values.size() == 13);
  // Two failed lookups and one that succeeded; the three polls after it reuse the collector.
  EXPECT_EQ(root_->lookups.size(), 3u);  // the collector, once found, stays
}

TEST_F(CgroupInputTest, HostEvent) {
  // Declared before the input, as is `exists`, so both outlive the collector that points to them.
  std::deque<Sample> samples{TenSeconds()};
  bool exists = true;
  EventFields base;
  base.V.emplace("cluster", "c1");
  auto info = std::make_shared<fakes::FakeInfo>();
  std::shared_ptr<Input> in = *NewInputForHost(info, std::make_unique<ScriptedCollector>(&samples, &exists),
                                               {.Type = "host"}, 2500ms, base, "");
  std::shared_ptr<const PipelineConfiguration> conf = *in->Initialize(BackgroundCtx());
  EXPECT_EQ(conf->Annotations->Source, "/docker/abc");  // the collector's name
  core::Result<EventPtr> e = in->Next(BackgroundCtx());
  ASSERT_TRUE(e.ok());
  const EventFields& fields = *(*e)->BaseFields();
  // "cluster" from the caller, plus "period_sec", "osrelease" and "ostype".
  EXPECT_EQ(fields.V.size(), 4u);
  EXPECT_EQ(fields.Find("osrelease")->String(), "6.1.0-test");
  EXPECT_EQ(fields.Find("ostype")->String(), "Linux");
  // The 2500 ms interval is cut to whole seconds, not rounded up to 3.
  EXPECT_EQ(fields.Find("period_sec")->String(), "2");
  const Metrics m = Of(**e);
  ASSERT_EQ(m.names.size(), 14u);
  // Skips the nine common metrics; the five host metrics make up the rest of the 14. The prefix is
  // empty, so the names appear bare.
  EXPECT_EQ(std::vector<std::string>(m.names.begin() + 9, m.names.end()),
            (std::vector<std::string>{"memory_swap_total_bytes", "memory_swap_bytes", "cpu_count",
                                      "memory_total_bytes", "uptime_sec"}));
  EXPECT_EQ(m["memory_swap_total_bytes"], 8);
  // Swap in use: 8 in total less 3 free.
  EXPECT_EQ(m["memory_swap_bytes"], 5);
  EXPECT_EQ(m["cpu_count"], 4);
  EXPECT_EQ(m["memory_total_bytes"], 16);
  EXPECT_EQ(m["uptime_sec"], 3600);
}

}  // namespace
}  // namespace fernwick::pipeline::input::system::cgroup
