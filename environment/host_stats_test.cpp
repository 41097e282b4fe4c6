/*
 * Runs the host statistics steps of an instance one at a time and checks what arrives at recording
 * outputs. A test fills in the configuration sections, calls the steps, waits for the first
 * events, shuts the instance down and then inspects annotations, fields and metrics. The instance
 * is put together by hand, so the order of calls is up to each test: SetupHostStats has to come
 * before InitProcStats. Counters outlive an instance, and tests that must see a step write one
 * first store 7, a value no step stores.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "configuration/load.h"
#include "core/metrics/metrics.h"
#include "environment/instance.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline.h"
#include "testing/host_cgroups.h"
#include "testing/net.h"
#include "testing/pipeline_fakes.h"
#include "testing/recording_output.h"
#include "testing/system_fakes.h"
#include "testing/temp_dir.h"

namespace fernwick::environment {
namespace {

using namespace std::chrono_literals;
using configuration::Configuration_InputMount;
using configuration::Configuration_InputNetwork;
using configuration::Configuration_InputProc;
using configuration::Configuration_InputSocketTable;
using configuration::Configuration_InputSystem;
using ::testing::HasSubstr;

// Reads a counter by its full name, including the type prefix, here "linux".
int64_t Counter(const std::string& name) { return core::metrics::GetCounter(name)->Get(); }

class SetupHostStatsTest : public ::testing::Test {
 protected:
  // An instance of type linux whose default output keeps the events; "splunk::other" keeps its own.
  std::unique_ptr<Instance> NewInstance() {
    // Only the parts the steps need are filled in. A test that needs a resolver, a runtime folder
    // or host base fields adds them itself.
    auto instance = std::make_unique<Instance>();
    instance->Type = "linux";
    instance->Annotations.Host = "node-1";
    instance->BaseFields.V.emplace("cluster", "c1");
    instance->BaseFields.V.emplace("region", "r1");
    instance->Configuration.General.emplace();
    instance->Configuration.General->Environment = "linux";
    instance->Configuration.General->LogLevel = "info";
    // This setting does not route events in these tests, as the output registry is handed over
    // ready-made below.
    instance->Configuration.General->DefaultOutput = "devnull";
    instance->OutputFactory = pipeline::output::NewFactory({{"", output_}, {"splunk::other", other_}});
    return instance;
  }

  // The arguments say what is on while the fields say what is off: SystemStats(true, false) gives
  // DisabledHost=false and DisabledCgroup=true. Both are set explicitly, although an unset one
  // would count as off too.
  static Configuration_InputSystem SystemStats(bool host, bool cgroup) {
    Configuration_InputSystem s;
    s.DisabledHost = !host;
    s.DisabledCgroup = !cgroup;
    // Long enough that a test normally sees only the first poll; it also shows up in the events as
    // period_sec "30".
    s.StatsInterval = 30s;
    s.PathCgroups = fernwick::testing::kHostCgroups;
    s.PathProc = "/proc";
    s.TypeHost = "linux_stats_v2_host";
    s.IndexHost = "metrics";
    return s;
  }

  // A repeated name would overwrite the earlier value, so the size of the map counts distinct
  // names.
  std::map<std::string, double> MetricsOf(const pipeline::Event& e) {
    std::map<std::string, double> m;
    for (const pipeline::EventMetricValue& v : e.Metrics) m[v.Name] = v.Value;
    return m;
  }

  std::shared_ptr<fernwick::testing::RecordingOutput> output_ =
      fernwick::testing::RecordingOutput::Acknowledging();
  std::shared_ptr<fernwick::testing::RecordingOutput> other_ =
      fernwick::testing::RecordingOutput::Acknowledging();
};

// Reads the cgroups and proc directory of the machine itself, hence the skip where there is no
// cgroup v1.
TEST_F(SetupHostStatsTest, HostStatisticsOfTheRealHost) {
  std::string why;
  if (!fernwick::testing::HostHasCgroupV1(&why)) GTEST_SKIP() << why;
  std::unique_ptr<Instance> instance = NewInstance();
  // One host field replaces a base field and one is new, which shows both effects of the merge.
  instance->HostBaseFields = std::make_unique<pipeline::EventFields>();
  instance->HostBaseFields->V.emplace("cluster", "host-cluster");
  instance->HostBaseFields->V.emplace("node", "n1");
  // Cgroup statistics are off, yet the root must still be made, because the host pipeline resolves
  // "/" in it.
  instance->Configuration.InputSystem = SystemStats(true, false);
  ASSERT_TRUE(instance->SetupHostStats().ok());
  EXPECT_EQ(Counter("linux_configuration_host_stats_enabled"), 1);
  ASSERT_NE(instance->SystemInfo, nullptr);
  ASSERT_NE(instance->CgroupRoot, nullptr);
  EXPECT_EQ(instance->CgroupRoot->GetPath(), fernwick::testing::kHostCgroups);
  // The first poll comes at once.
  ASSERT_TRUE(pipeline::fakes::Eventually([&] { return output_->published() >= 1; }));
  // Shutting down first means that no further event is recorded while the checks run, and the zero
  // below shows that the registered closer did close the pipeline.
  instance->ShutdownAll();
  EXPECT_EQ(pipeline::RunningPipelines(), 0);

  const pipeline::Event& e = *output_->events()[0];
  EXPECT_EQ(e.Annotations(),
            (pipeline::EventAnnotations{
                .Source = "/", .Type = "linux_stats_v2_host", .Index = "metrics", .Host = "node-1"}));
  // The kernel's own answer serves as the expected value, so the test holds on any release.
  struct utsname uts;
  ASSERT_EQ(uname(&uts), 0);
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : e.BaseFields()->V) fields[name] = value.String();
  // The whole map is compared, so an extra field fails as well. The cluster is the host's, the
  // region comes from the base fields, and osrelease, ostype and period_sec are added on the way.
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"cluster", "host-cluster"},
                                                        {"region", "r1"},
                                                        {"node", "n1"},
                                                        {"osrelease", uts.release},
                                                        {"ostype", uts.sysname},
                                                        {"period_sec", "30"}}));
  const std::map<std::string, double> m = MetricsOf(e);
  EXPECT_EQ(m.size(), 14u);
  EXPECT_GT(m.at("memory_total_bytes"), 0);
  EXPECT_EQ(other_->published(), 0u);
}

// Covers the cases in which host statistics are off, where only the shared parts may appear.
TEST_F(SetupHostStatsTest, WhichPartsAreMade) {
  testing::TempDir proc;
  // This proc directory holds nothing but a made-up kernel release. Finding that text in the
  // system information proves which path was read.
  std::filesystem::create_directories(proc.Path("sys/kernel"));
  std::ofstream(proc.Path("sys/kernel/osrelease")) << "proc-stats-release\n";
  struct Case {
    const char* name;
    std::optional<Configuration_InputSystem> system;
    bool proc;
    bool info, root;
    std::string release;
  } cases[] = {
      {"cgroup statistics only", SystemStats(false, true), false, true, true, ""},
      {"process statistics only, read below their own proc directory", std::nullopt, true, true, false,
       "proc-stats-release"},
      {"nothing", SystemStats(false, false), false, false, false, ""},
  };
  // Each case gets a new instance, so parts made for one cannot be mistaken for those of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Instance> instance = NewInstance();
    instance->Configuration.InputSystem = c.system;
    if (c.proc) {
      instance->Configuration.InputProc.emplace();
      instance->Configuration.InputProc->PathProc = proc.path();
    }
    // With 7 stored first, the 0 below can only come from the step itself.
    core::metrics::GetCounter("linux_configuration_host_stats_enabled")->Store(7);
    ASSERT_TRUE(instance->SetupHostStats().ok());
    EXPECT_EQ(Counter("linux_configuration_host_stats_enabled"), 0);
    EXPECT_EQ(pipeline::RunningPipelines(), 0);
    // For process statistics alone this expects the system information but no root; for cgroup
    // statistics alone it expects both.
    EXPECT_EQ(instance->SystemInfo != nullptr, c.info);
    EXPECT_EQ(instance->CgroupRoot != nullptr, c.root);
    // Only the made-up directory has a release known beforehand, so the other cases leave it
    // unchecked.
    if (!c.release.empty()) {
      EXPECT_EQ(instance->SystemInfo->GetOSInformation().Release, c.release);
    }
  }
}

// Goes through the configuration loader, to show that the key "output" without a suffix ends up as
// the output of the host statistics.
TEST_F(SetupHostStatsTest, ThePlainOutputKeyRoutesTheHostStatistics) {
  // The root group of a cgroup v1 file system, whatever the host mounts.
  pipeline::input::system::fakes::Tree cgroups;
  cgroups.File("cpu/cpu.stat", "nr_periods 0\nnr_throttled 0\nthrottled_time 0\n");
  cgroups.File("cpuacct/cpuacct.stat", "user 100\nsystem 50\n");
  cgroups.File("memory/memory.stat", "cache 1\nrss 10\nmapped_file 20\ntotal_rss 30\ntotal_mapped_file 40\n");
  testing::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the loader opens the file.
  std::ofstream(dir.Path("fernwick.conf")) << R"([general]
environment = linux
logLevel = info
defaultOutput = devnull
[output.splunk]
url = https://127.0.0.1:8088/services/collector/event/1.0
token = 00000000-0000-0000-0000-000000000000
[input.system_stats]
disabled.host = false
statsInterval = 30s
pathCgroups = )" << cgroups.path() << R"(
pathProc = /proc
output = splunk::other
)";
  core::Result<configuration::Configuration> conf =
      configuration::GetConfiguration(dir.Path("fernwick.conf"), "", "", false);
  ASSERT_TRUE(conf.ok()) << conf.error().message();
  std::unique_ptr<Instance> instance = NewInstance();
  // Replaces the whole configuration but not the registry from NewInstance, so "splunk::other"
  // means the recording output and nothing is sent to the address in the file.
  instance->Configuration = std::move(*conf);
  ASSERT_TRUE(instance->SetupHostStats().ok());
  ASSERT_TRUE(pipeline::fakes::Eventually([&] { return other_->published() >= 1; }));
  instance->ShutdownAll();
  // An event here would mean that the key was ignored and the default output used.
  EXPECT_EQ(output_->published(), 0u);
}

TEST_F(SetupHostStatsTest, MountUsageOfTheRuntimeFolder) {
  std::unique_ptr<Instance> instance = NewInstance();
  // The root directory exists on every host and always belongs to a mounted file system.
  instance->RuntimeFolder = "/";
  Configuration_InputMount section;
  section.StatsInterval = 30s;
  section.Type = "mount_stats";
  section.Source = "ignored";
  instance->Configuration.InputMount = section;
  ASSERT_TRUE(instance->setupMountStats().ok());
  EXPECT_EQ(Counter("linux_configuration_mount_enabled"), 1);
  ASSERT_TRUE(pipeline::fakes::Eventually([&] { return output_->published() >= 1; }));
  instance->ShutdownAll();
  const pipeline::Event& e = *output_->events()[0];
  // The source is "/", the same as the runtime folder, and not the section's "ignored".
  EXPECT_EQ(e.Annotations(),
            (pipeline::EventAnnotations{.Source = "/", .Type = "mount_stats", .Host = "node-1"}));
  // Just cluster and region: this input adds no base field such as period_sec.
  EXPECT_EQ(e.BaseFields()->V.size(), 2u);
  std::vector<std::string> names;
  for (const pipeline::EventMetricValue& v : e.Metrics) names.push_back(v.Name);
  // Comparing vectors fixes the order of the metrics too, which the next check uses when it takes
  // the first one as the total.
  EXPECT_EQ(names, (std::vector<std::string>{"linux.mount.total", "linux.mount.free", "linux.mount.avail",
                                             "linux.mount.inodes", "linux.mount.inodesFree"}));
  EXPECT_GT(e.Metrics[0].Value, 0);
}

// Tells apart two ways of building nothing, which both count as success: a missing folder warns, a
// disabled section only stores 0.
TEST_F(SetupHostStatsTest, MountUsageWithoutRuntimeFolderOrSection) {
  std::unique_ptr<Instance> instance = NewInstance();
  instance->Configuration.InputMount.emplace();
  core::metrics::GetCounter("linux_configuration_mount_enabled")->Store(7);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(instance->setupMountStats().ok());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("runtime folder is not set. cannot setup mount_stats"));
  // Still 7, because the step returns before it touches the counter when the folder is missing.
  EXPECT_EQ(Counter("linux_configuration_mount_enabled"), 7);
  instance->Configuration.InputMount->Disabled = true;
  EXPECT_TRUE(instance->setupMountStats().ok());
  EXPECT_EQ(Counter("linux_configuration_mount_enabled"), 0);
  EXPECT_EQ(pipeline::RunningPipelines(), 0);
}

TEST_F(SetupHostStatsTest, NetworkStatisticsAndSocketTableOfAMountedProcDirectory) {
  // A proc directory whose process 1 is this test, so that its loopback sockets are in the tables read.
  testing::TempDir proc;
  // The steps read below "1/", so this link leads them to /proc/<pid>/net of the test process,
  // whatever the real process 1 is or permits.
  std::filesystem::create_directory_symlink(fmt::format("/proc/{}", getpid()), proc.Path("1"));
  std::unique_ptr<testing::Listener> listener = testing::Listener::Tcp();
  // Listener and client stay open until the tables have been read; closing either one earlier
  // could remove or change the expected rows.
  const int client = testing::DialLoopback("127.0.0.1", listener->port());
  ASSERT_GE(client, 0);
  std::unique_ptr<Instance> instance = NewInstance();
  instance->HostBaseFields = std::make_unique<pipeline::EventFields>();
  instance->HostBaseFields->V.emplace("node", "n1");
  instance->IPResolver = pipeline::input::system::netsockettable::NewIPResolver();
  // The name stored here is looked for as ",loopback," in the rows of the accepted connection.
  instance->IPResolver->Store("127.0.0.1", "loopback");
  Configuration_InputNetwork net;
  net.StatsInterval = 30s;
  net.PathProc = proc.path();
  net.Type = "linux_net_stats_v2";
  net.Index = "net";
  net.Source = "ignored";
  // Interface counters go to one output and socket rows to the other, so the two kinds of events
  // can be checked apart.
  net.Output = "splunk::other";
  instance->Configuration.InputNetworkStats = net;
  // Type is left alone, which is why the checks below expect the section's default,
  // "net_socket_table".
  Configuration_InputSocketTable sockets;
  sockets.StatsInterval = 30s;
  sockets.PathProc = proc.path();
  sockets.Index = "sockets";
  sockets.Group = true;
  instance->Configuration.InputNetworkSocketTable = sockets;

  ASSERT_TRUE(instance->SetupHostNetworkStats().ok());
  ASSERT_TRUE(instance->SetupHostNetworkSocketTable().ok());
  EXPECT_EQ(Counter("linux_configuration_host_net_stats_enabled"), 1);
  EXPECT_EQ(Counter("linux_configuration_host_net_sock_table_enabled"), 1);
  const std::string listening = fmt::format("127.0.0.1,{},0.0.0.0,0,,1", listener->port());
  // Only the beginning of the row is given; the rest is left open, apart from the resolved name
  // checked at the end.
  const std::string accepted = fmt::format("127.0.0.1,{},127.0.0.1,", listener->port());
  auto has = [&](const std::string& prefix) {
    for (const std::string& m : output_->messages()) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  // Both read at once: the interface counters against their priming reading, the tables as they are.
  ASSERT_TRUE(pipeline::fakes::Eventually(
      [&] { return other_->published() >= 1 && has(listening) && has(accepted); }));
  // The pipelines are stopped before the client's socket is closed, so no poll sees a half-closed
  // connection.
  instance->ShutdownAll();
  ::close(client);
  EXPECT_EQ(pipeline::RunningPipelines(), 0);

  // Each interface has its own event and their order does not matter, so the loop gathers whether
  // "lo" was among them.
  bool loopback = false;
  for (const pipeline::EventPtr& e : other_->events()) {
    EXPECT_EQ(e->Annotations(),
              (pipeline::EventAnnotations{
                  .Source = "/", .Type = "linux_net_stats_v2", .Index = "net", .Host = "node-1"}));
    EXPECT_EQ(e->BaseFields()->Find("node")->String(), "n1");
    EXPECT_EQ(e->BaseFields()->Find("period_sec")->String(), "30");
    loopback |= e->Fields.Find("device")->String() == "lo";
  }
  EXPECT_TRUE(loopback);
  for (const pipeline::EventPtr& e : output_->events()) {
    EXPECT_EQ(e->Annotations(),
              (pipeline::EventAnnotations{
                  .Source = "/", .Type = "net_socket_table", .Index = "sockets", .Host = "node-1"}));
    EXPECT_EQ(e->BaseFields()->Find("node")->String(), "n1");
    // Unlike the interface counters, the socket rows carry no period.
    EXPECT_EQ(e->BaseFields()->Find("period_sec"), nullptr);
    // Other sockets of the same network namespace are in the table as well, so the name is
    // required only in this test's own rows.
    if (e->Message.view().rfind(accepted, 0) == 0) {
      EXPECT_THAT(std::string(e->Message.view()), HasSubstr(",loopback,"));
    }
  }
}

// Appends its name to the event's field "marks"; the last one also sends this test's own process to
// "splunk::other".
class MarkingPipe final : public pipeline::Pipe {
 public:
  // With `route` false the pipe only marks; with true it also redirects events of this process.
  MarkingPipe(std::string name, bool route) : name_(std::move(name)), route_(route) {}
  core::Error Initialize(const pipeline::Context&,
                         const std::shared_ptr<const pipeline::PipelineConfiguration>&) override {
    return {};
  }
  std::string_view Name() const override { return name_; }
  // Pipes pull: the event is first fetched from the source in front, then changed, then returned.
  // An error, which also covers the end of the stream, goes back unchanged, so there is no event
  // to touch.
  core::Result<pipeline::EventPtr> Next(const pipeline::Context& ctx, pipeline::Source& source) override {
    core::Result<pipeline::EventPtr> r = source.Next(ctx);
    if (!r.ok()) return r;
    pipeline::Event& e = **r;
    const pipeline::FieldValue* marks = e.Fields.Find("marks");
    // The first pipe finds no field and writes "a"; the second finds "a" and writes "ab". The
    // joined string is complete before the map is changed, so the old value is not read after it
    // is replaced.
    e.Fields.V.insert_or_assign("marks", (marks ? *marks->text() : std::string()) + name_);
    // The routing pipe relies on every event having a text field "pid".
    if (route_ && *e.Fields.Find("pid")->text() == std::to_string(getpid())) {
      // Changes the destination of this one event; the multi output of the process pipeline acts
      // on it.
      e.MutableAnnotations().Output = "splunk::other";
    }
    return r;
  }

 private:
  std::string name_;
  bool route_;
};

// Shows that the pipes run in the order of the vector, that each event passes both, and that a
// pipe can choose an event's output.
TEST_F(SetupHostStatsTest, ProcessStatisticsThroughTheEnrichmentPipes) {
  std::unique_ptr<Instance> instance = NewInstance();
  instance->Configuration.General->ClkTck = 100;
  // Set only so that its absence from the events can be checked at the end.
  instance->HostBaseFields = std::make_unique<pipeline::EventFields>();
  instance->HostBaseFields->V.emplace("node", "n1");
  Configuration_InputProc section;
  section.StatsInterval = 1s;
  section.PathProc = "/proc";
  section.Type = "linux_proc_stats_v2";
  section.IndexHost = "procs";
  instance->Configuration.InputProc = section;
  // The routing pipe comes last, so redirected events also have both marks.
  instance->ProcStatPipes = {std::make_shared<MarkingPipe>("a", false),
                             std::make_shared<MarkingPipe>("b", true)};
  // Starts no host pipeline, as there is no system section; it is called for the system
  // information that InitProcStats insists on.
  ASSERT_TRUE(instance->SetupHostStats().ok());
  ASSERT_TRUE(instance->InitProcStats().ok());
  EXPECT_EQ(Counter("linux_configuration_proc_stats_enabled"), 1);
  // This process must show up at the other output and at least one different process at the
  // default one.
  ASSERT_TRUE(
      pipeline::fakes::Eventually([&] { return other_->published() >= 1 && output_->published() >= 1; }));
  instance->ShutdownAll();
  EXPECT_EQ(pipeline::RunningPipelines(), 0);

  // The other output may hold this process and nothing else; the loop after it checks the reverse,
  // so no event went to both.
  for (const pipeline::EventPtr& e : other_->events()) {
    EXPECT_EQ(e->Fields.Find("pid")->String(), std::to_string(getpid()));
    EXPECT_EQ(e->Fields.Find("marks")->String(), "ab");
  }
  for (const pipeline::EventPtr& e : output_->events()) {
    EXPECT_NE(e->Fields.Find("pid")->String(), std::to_string(getpid()));
    EXPECT_EQ(e->Fields.Find("marks")->String(), "ab");
    EXPECT_EQ(e->Annotations(),
              (pipeline::EventAnnotations{
                  .Source = "/proc", .Type = "linux_proc_stats_v2", .Index = "procs", .Host = "node-1"}));
    // Process statistics carry the base fields without the host's own.
    EXPECT_EQ(e->BaseFields()->Find("node"), nullptr);
    EXPECT_EQ(e->BaseFields()->Find("cluster")->String(), "c1");
    // at() throws on an event without metrics, so such an event fails the test. The name combines
    // the instance's type, ".process." and the metric.
    EXPECT_EQ(e->Metrics.at(0).Name, "linux.process.cpu_user_percent");
  }
}

// Uses the same instance twice, first without the sections and then with all three present but
// disabled.
TEST_F(SetupHostStatsTest, AbsentOrDisabledSectionsBuildNothing) {
  std::unique_ptr<Instance> instance = NewInstance();
  const char* counters[] = {"linux_configuration_host_net_stats_enabled",
                            "linux_configuration_host_net_sock_table_enabled",
                            "linux_configuration_proc_stats_enabled"};
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    if (present) {
      // emplace returns a reference to the new section, so the flag can be set in the same
      // statement.
      instance->Configuration.InputNetworkStats.emplace().Disabled = true;
      instance->Configuration.InputNetworkSocketTable.emplace().Disabled = true;
      instance->Configuration.InputProc.emplace().Disabled = true;
    }
    // Stored again in each round, since the first one leaves 0 behind and would hide a step that
    // writes nothing.
    for (const char* c : counters) core::metrics::GetCounter(c)->Store(7);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(instance->SetupHostNetworkStats().ok());
    EXPECT_TRUE(instance->SetupHostNetworkSocketTable().ok());
    EXPECT_TRUE(instance->InitProcStats().ok());
    // The steps report being disabled at debug level, and none of that may appear on stderr here.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (const char* c : counters) EXPECT_EQ(Counter(c), 0) << c;
    EXPECT_EQ(pipeline::RunningPipelines(), 0);
  }
}

}  // namespace
}  // namespace fernwick::environment
