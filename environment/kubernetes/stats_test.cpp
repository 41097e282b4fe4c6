// The statistics set-ups of the Kubernetes environment: what each section turns on, the global watcher that
// fills the IP resolver until shutdown, and the statistics of a pod whose container the real Docker Engine
// runs in the kubelet's cgroup layout, collected through the pod watcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/metrics/metrics.h"
#include "environment/docker/environment.h"
#include "environment/kubernetes/environment.h"
#include "environment/kubernetes/environment_testing.h"
#include "pipeline/event.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/pipe.h"
#include "testing/pipeline_fakes.h"
#include "testing/docker_engine.h"
#include "testing/host_cgroups.h"
#include "testing/recording_output.h"

namespace fernwick::environment::kubernetes {
namespace {

namespace fs = std::filesystem;
namespace fake = fernwick::testing::kube;
using namespace std::chrono_literals;
using pipeline::fakes::Eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// With cgroup v1 each controller has its own hierarchy in a directory below this one, such as
// cpuacct.
const std::string kCgroups = "/sys/fs/cgroup";

int64_t Counter(const std::string& name) { return core::metrics::GetCounter(name)->Get(); }

std::string EventField(const pipeline::Event& e, std::string_view name) {
  const pipeline::FieldValue* v = e.Fields.Find(name);
  if (v == nullptr && e.BaseFields() != nullptr) v = e.BaseFields()->Find(name);
  return v ? v->String() : "<none>";
}

// Returned by value, so callers can use [] on it: a metric the event lacks then reads as 0. If a
// name occurs twice, the later value stays.
std::map<std::string, double> MetricsOf(const pipeline::Event& e) {
  std::map<std::string, double> m;
  for (const pipeline::EventMetricValue& v : e.Metrics) m[v.Name] = v.Value;
  return m;
}

// Adds to the base fixture what the statistics set-ups need: outputs and a resolver for the
// cluster's addresses. The sections stay unset until a test calls StatsSectionsOn, so a test can
// also look at the environment with statistics off.
class KubernetesStatsTest : public KubernetesEnvironmentTest {
 protected:
  KubernetesStatsTest() {
    // The empty name and splunk lead to the same recording, so events show up there whether or not
    // their section names an output. What goes to devnull is never seen by a test.
    instance_.OutputFactory = pipeline::output::NewFactory(
        {{"", recording_}, {"splunk", recording_}, {"devnull", pipeline::output::devnull::NewBuilder()}});
    // One resolver for both sides: the global watcher fills it and the test asks it.
    instance_.IPResolver = pipeline::input::system::netsockettable::NewIPResolver();
  }

  // Every statistics section on, reading the host's cgroups and processes every second.
  void StatsSectionsOn() {
    configuration::Configuration& c = instance_.Configuration;
    configuration::Configuration_InputSystem system;
    system.DisabledHost = true;
    // Has to be set to false outright: setupStats takes an unset value as off.
    system.DisabledCgroup = false;
    system.StatsInterval = 1s;
    system.PathCgroups = kCgroups;
    system.PathProc = "/proc";
    // Each kind of statistics gets a type of its own, by which the tests tell the events apart.
    system.TypeCgroup = "kube_stats_v2_cgroup";
    c.InputSystem = system;
    configuration::Configuration_InputNetwork net;
    net.StatsInterval = 1s;
    net.PathProc = "/proc";
    net.Type = "kube_net_stats";
    c.InputNetworkStats = net;
    configuration::Configuration_InputSocketTable table;
    table.StatsInterval = 1s;
    table.PathProc = "/proc";
    table.Type = "kube_net_socket_table";
    c.InputNetworkSocketTable = table;
    configuration::Configuration_InputProc proc;
    proc.StatsInterval = 1s;
    proc.PathProc = "/proc";
    proc.OutputHost = "devnull";  // the host's own processes are not looked at
    // Differs from OutputHost on purpose: a process event that reaches the recording must have
    // been matched to a container first.
    proc.OutputCgroup = "splunk";
    proc.SourceCgroup = "pod-processes";
    c.InputProc = proc;
  }

  std::shared_ptr<fernwick::testing::RecordingOutput> recording_ =
      fernwick::testing::RecordingOutput::Acknowledging("splunk");
};

// A pipe that passes events on; it stands for one an earlier environment added.
class PassPipe final : public pipeline::Pipe {
 public:
  core::Error Initialize(const pipeline::Context&,
                         const std::shared_ptr<const pipeline::PipelineConfiguration>&) override {
    return core::Error();
  }
  std::string_view Name() const override { return "earlier"; }
  core::Result<pipeline::EventPtr> Next(const pipeline::Context& ctx, pipeline::Source& source) override {
    return source.Next(ctx);
  }
};

// The names come in the order of the factory map, on which the exact list in the next test relies.
std::vector<std::string> Names(const Environment& environment) {
  std::vector<std::string> names;
  for (const auto& [name, factory] : environment.WatcherFactories) names.push_back(name);
  return names;
}

// Runs the environment twice on one instance, first without any statistics section and then with
// all of them on, so that each factory, pipe and watch can be traced back to its section.
TEST_F(KubernetesStatsTest, EachSectionTurnsItsFactoryOn) {
  api_.Put(fake::Node("worker-1"));
  instance_.CgroupRoot = nullptr;  // never needed while cgroup statistics are off
  {
    Environment environment;
    ASSERT_TRUE(environment.PreInitialize(instance_).ok());
    ASSERT_TRUE(environment.Initialize(instance_).ok());
    EXPECT_THAT(Names(environment), IsEmpty());
    EXPECT_THAT(instance_.ProcStatPipes, IsEmpty());
    // A disabled step stores 0 in its counter. The same three counters are expected to be 1 in the
    // second round.
    for (const char* feature : {"stats", "netstats", "net_sock_table"}) {
      EXPECT_EQ(Counter(fmt::format("kubernetes_configuration_{}_enabled", feature)), 0) << feature;
    }
    EXPECT_EQ(api_.WatchesOpened(), 0u) << "no global watcher";
    // Ends what the first round started, since the second round uses the same instance and the
    // same fake server.
    instance_.ShutdownAll();
  }

  StatsSectionsOn();
  // Makes the cgroup root, which setupStats insists on once cgroup statistics are on, so it has to
  // come before Initialize.
  ASSERT_TRUE(instance_.SetupHostStats().ok());
  ASSERT_NE(instance_.CgroupRoot, nullptr);
  auto earlier = std::make_shared<PassPipe>();
  // Put in before PreInitialize, which appends its own pipe. The checks below expect this one at
  // index 0 and "enrich" at index 1.
  instance_.ProcStatPipes.push_back(earlier);
  // Pods, services and nodes of the whole cluster name their addresses in the resolver.
  api_.Put(fake::Pod({.namespace_ = "shop", .name = "db-0", .node = "worker-2", .pod_ip = "10.244.2.7"}));
  api_.Put(fake::Service("shop", "db", "10.96.0.12", {}));

  Environment environment;
  ASSERT_TRUE(environment.PreInitialize(instance_).ok());
  ASSERT_EQ(instance_.ProcStatPipes.size(), 2u);
  EXPECT_EQ(instance_.ProcStatPipes[0], earlier);
  EXPECT_EQ(instance_.ProcStatPipes[1]->Name(), "enrich");
  ASSERT_TRUE(environment.Initialize(instance_).ok());
  // The order is alphabetical: pod_net_socket_table comes before pod_net_stats because o sorts
  // before t.
  EXPECT_THAT(Names(environment),
              ElementsAre("pod_net_socket_table", "pod_net_stats", "pod_stats", "procstats"));
  for (const char* feature : {"stats", "netstats", "net_sock_table"}) {
    EXPECT_EQ(Counter(fmt::format("kubernetes_configuration_{}_enabled", feature)), 1) << feature;
  }
  // The pod runs on worker-2, outside the instance's own node, so its name shows that the whole
  // cluster is watched. The resolver fills up while the lists arrive, hence the waiting.
  ASSERT_TRUE(Eventually([&] { return instance_.IPResolver->Resolve("10.244.2.7") == "Pod: db-0 (shop)"; }));
  ASSERT_TRUE(Eventually(
      [&] { return instance_.IPResolver->Resolve("10.96.0.12") == "Service (ClusterIP): db (shop)"; }));
  EXPECT_TRUE(api_.WaitWatches(1, "nodes"));

  // Shutdown ends the global watcher's watches with the rest; the server sees that at its next write.
  instance_.ShutdownAll();
  // These two puts make the server write to its watches for services and for nodes; without a
  // write it would go on counting a closed connection as open.
  api_.Put(fake::Service("shop", "cache", "10.96.0.13", {}));
  api_.Put(fake::Node("worker-3"));
  EXPECT_TRUE(
      Eventually([&] { return api_.OpenWatches("services") == 0 && api_.OpenWatches("nodes") == 0; }));
}

// The containers of one cgroup made below the host's hierarchies, removed again when the test ends: the
// directories the engine leaves behind, in every controller, the deepest first; a directory that was there
// before the test is left alone.
class CgroupParent {
 public:
  // Must be constructed before the container is started, because it notes which directories are
  // not there yet. For the levels a and b it looks at cpuacct/a and then cpuacct/a/b, and does the
  // same under each other entry of the root.
  explicit CgroupParent(std::vector<std::string> levels) : levels_(std::move(levels)) {
    for (const fs::directory_entry& h : fs::directory_iterator(kCgroups)) {
      std::string path = h.path().string();
      for (const std::string& level : levels_) {
        path += "/" + level;
        if (!fs::exists(path)) created_.push_back(path);
      }
    }
  }
  ~CgroupParent() {
    // Within a hierarchy parents were noted before their children, so going backwards removes the
    // children first. rmdir refuses a directory that is still in use or was never made, and that
    // result is ignored.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
  }
  // Joins the levels with a slash before each, so a and b give /a/b. The result can be appended
  // directly to the path of a hierarchy.
  std::string Path() const {
    std::string p;
    for (const std::string& level : levels_) p += "/" + level;
    return p;
  }

 private:
  std::vector<std::string> levels_;
  std::vector<std::string> created_;
};

// Compares a real container's statistics with a pod record that the fake API server holds. The two
// meet through the container id and the pod uid, so both have to be the same on either side. A
// host without a suitable engine or without cgroup v1 skips the test.
TEST_F(KubernetesStatsTest, APodRunByTheRealEngineInTheKubeletsCgroupLayout) {
  std::string why;
  fernwick::testing::DockerEngine* engine = fernwick::testing::DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  if (!fernwick::testing::HostHasCgroupV1(&why)) GTEST_SKIP() << why;
  core::Result<std::string> info = engine->Api("GET", "/info");
  ASSERT_TRUE(info.ok());
  // With another driver the engine would not put the container at the plain path given as its
  // parent, and the paths computed below would not match.
  if (info->find(R"("CgroupDriver":"cgroupfs")") == std::string::npos) {
    GTEST_SKIP() << "the engine does not drive its cgroups itself";
  }

  std::mt19937_64 random(std::random_device{}());
  // Has the shape of a uid: the process id in 8 hex digits, so 4660 gives 00001234, and 48 random
  // bits in 12. The mask keeps the last part from growing longer. Runs at the same time thus get
  // separate cgroups.
  const std::string uid = fmt::format("{:08x}-0000-4000-8000-{:012x}", getpid(), random() & 0xffffffffffff);
  // Where a kubelet with the cgroupfs driver puts a burstable pod's containers.
  CgroupParent parent({"kubepods", "burstable", "pod" + uid});
  // Each part of the command feeds one of the statistics: httpd gives a listening socket, ping
  // gives packets on the loopback device, the variable holds 8388608 bytes (8 MiB) in memory, and
  // the endless loop uses processor time.
  core::Result<std::string> id =
      engine->Run({.Cmd = {"sh", "-c",
                           "httpd -f -p 127.0.0.1:7000 & ping -q 127.0.0.1 >/dev/null & "
                           "x=$(yes | head -c 8388608); while :; do :; done"},
                   .Name = "kube-stats-web",
                   .Memory = 64 << 20,
                   .CgroupParent = parent.Path()});
  ASSERT_TRUE(id.ok()) << id.error().message();
  const std::string group = parent.Path() + "/" + *id;
  // Checks the layout first, so that a misplaced container fails here and not after the long wait
  // below.
  ASSERT_TRUE(fs::exists(kCgroups + "/cpuacct" + group)) << group;

  api_.Put(fake::Node("worker-1"));
  api_.Put(fake::Namespace("shop"));
  // Carries the real container's id, with the runtime as its prefix, and the uid that is part of
  // the cgroup path. The limits are those of the pod record, against which the percentages below
  // are computed.
  api_.Put(fake::Pod({.namespace_ = "shop",
                      .name = "web-1",
                      .uid = uid,
                      .node = "worker-1",
                      .containers = {{.name = "web",
                                      .id = "docker://" + *id,
                                      .limits = {{"cpu", "500m"}, {"memory", "64Mi"}},
                                      .requests = {{"cpu", "250m"}}}}}));
  configuration::Configuration_GeneralDocker docker;
  docker.Url = engine->Url();
  docker.Timeout = 10s;
  instance_.Configuration.GeneralDocker = docker;
  core::Result<docker::DockerClientPtr> client = docker::InitDockerClient(instance_.Configuration);
  ASSERT_TRUE(client.ok());
  instance_.DockerClient = *client;
  StatsSectionsOn();

  Environment environment;
  // The order matters: PreInitialize adds the pipe that enriches process events, so it comes
  // before the process statistics are set up. SetupHostStats makes the cgroup root, so it comes
  // before Initialize.
  ASSERT_TRUE(environment.PreInitialize(instance_).ok());
  ASSERT_TRUE(instance_.SetupHostStats().ok());
  ASSERT_TRUE(instance_.InitProcStats().ok());
  ASSERT_TRUE(environment.Initialize(instance_).ok());

  const std::string pod_source = "/kubernetes/pod/" + uid;
  const std::string container_source = "/kubernetes/container/" + *id;
  auto seen = [&](auto pred) { return recording_->AnyEvent(pred); };
  // Builds a predicate with its own copy of the source. The sum must be above 0, which also turns
  // away an event whose processor rates are missing, as those read as 0, or NaN.
  auto cgroup_of = [&](const std::string& source) {
    return [source](const pipeline::Event& e) {
      return e.Annotations().Source == source && e.Annotations().Type == "kube_stats_v2_cgroup" &&
             MetricsOf(e)["cpu_user_percent"] + MetricsOf(e)["cpu_system_percent"] > 0;
    };
  };
  // The ping in the container is what makes the packets on lo.
  auto lo = [&](const pipeline::Event& e) {
    return EventField(e, "device") == "lo" && MetricsOf(e)["r_packets"] > 0;
  };
  auto listener = [&](const pipeline::Event& e) {
    return e.Annotations().Type == "kube_net_socket_table" &&
           e.Message.view() == "127.0.0.1,7000,0.0.0.0,0,,1";
  };
  // The process belongs to the container when its cpuset path is the one the engine was given,
  // with the id at the end.
  auto process = [&](const pipeline::Event& e) { return EventField(e, "cpuset") == group; };
  ASSERT_TRUE(Eventually(
      [&] {
        // Waits until every kind has been seen, so that the checks after the shutdown cannot pass
        // merely for lack of events.
        return recording_->published() > 0 && seen(cgroup_of(pod_source)) &&
               seen(cgroup_of(container_source)) && seen(lo) && seen(listener) && seen(process);
      },
      120s));
  // The collectors stop before the container goes, so they never read a cgroup that is being
  // removed, and the recording no longer changes while it is checked.
  instance_.ShutdownAll();
  // Must happen before parent is destroyed at the end of the test, since rmdir works only on a
  // cgroup without processes.
  ASSERT_TRUE(engine->Remove(*id).ok());

  for (const pipeline::EventPtr& e : recording_->events()) {
    const pipeline::Event& ev = *e;
    // Events are sorted by type, then by having a device, then by cpuset. Any others, such as
    // those of the socket table, are passed over here.
    if (ev.Annotations().Type == "kube_stats_v2_cgroup") {
      const bool is_pod = ev.Annotations().Source == pod_source;
      SCOPED_TRACE(ev.Annotations().Source);
      ASSERT_TRUE(is_pod || ev.Annotations().Source == container_source);
      EXPECT_EQ(EventField(ev, "kubernetes_stats_object"), is_pod ? "pod" : "container");
      EXPECT_EQ(EventField(ev, "kubernetes_pod_name"), "web-1");
      EXPECT_EQ(EventField(ev, "kubernetes_namespace"), "shop");
      EXPECT_EQ(EventField(ev, "kubernetes_node_name"), "worker-1");
      // A pod's own event covers all its containers, so it names none.
      EXPECT_EQ(EventField(ev, "kubernetes_container_name"), is_pod ? "<none>" : "web");
      std::map<std::string, double> m = MetricsOf(ev);
      // 500m is half a processor and therefore 50 percent, and the request of 250m gives 25. The
      // pod has a single container, so the same numbers hold for both kinds of event.
      EXPECT_EQ(m["cpu_limit_percent"], 50);
      EXPECT_EQ(m["cpu_request_percent"], 25);
      // 64 << 20 is 67108864 bytes, the 64Mi of the pod record.
      EXPECT_EQ(m["memory_limit_bytes"], 64 << 20);
      // The pod asks for no memory, which shows as NaN and not as 0. Since a metric missing from
      // the map would read as 0, this also proves that the metric was sent.
      EXPECT_TRUE(std::isnan(m["memory_request_bytes"]));
    } else if (EventField(ev, "device") != "<none>") {
      // Interface counters come under the container's source, never under the pod's.
      EXPECT_EQ(ev.Annotations().Source, container_source);
      EXPECT_EQ(ev.Annotations().Type, "kube_net_stats");
      EXPECT_EQ(EventField(ev, "kubernetes_container_name"), "web");
    } else if (EventField(ev, "cpuset") == group) {
      EXPECT_EQ(EventField(ev, "kubernetes_container_name"), "web");
      EXPECT_EQ(EventField(ev, "kubernetes_pod_name"), "web-1");
      EXPECT_EQ(EventField(ev, "kubernetes_container_id"), *id);
      // Source and output are the cgroup ones of the section. Without the match to a container the
      // event would have gone to devnull and not been recorded.
      EXPECT_EQ(ev.Annotations().Source, "pod-processes");
      EXPECT_EQ(ev.Annotations().Output, "splunk");
    }
  }
}

}  // namespace
}  // namespace fernwick::environment::kubernetes
