// The two factories that read a pod's network namespace through its containers' processes: interface
// counters and socket tables of processes in network namespaces made by the test, and which pods and
// containers get pipelines.
#include "pipeline/input/kube/watcher/factories/pod_network_factory.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/metrics/metrics.h"
#include "pipeline/event.h"
#include "pipeline/input/docker/watcher/factories/factory_testing.h"
#include "pipeline/input/kube/watcher/factories/netsockettable/factory.h"
#include "pipeline/input/kube/watcher/factories/netstats/factory.h"
#include "pipeline/input/kube/watcher/factories/pods_testing.h"
#include "pipeline/input/system/netsockettable/sockets_testing.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::kube::watcher::factories {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;
using pipeline::watcher::Handler;
using system::netsockettable::sockets::NamespacedChild;
using ::testing::IsSupersetOf;
using testpods::Pod;
namespace testutil = docker::watcher::factories::testutil;

// The polling interval given to both factories. The first test never advances its manual clock, so
// it must get its events from the first poll of each pipeline.
constexpr core::Duration kInterval = 10s;
const std::string kUid = "6f1c2d3e-0a1b-4c5d-8e9f-0123456789ab";
// The three ids have the 64 characters of a full container id and differ in their letter, so a
// mixed-up container shows in the event's source.
const std::string kWeb = std::string(64, 'a');
const std::string kSide = std::string(64, 'b');
const std::string kInit = std::string(64, 'c');

std::string Field(const Event& e, std::string_view name) {
  const FieldValue* v = e.Fields.Find(name);
  if (v == nullptr && e.BaseFields() != nullptr) v = e.BaseFields()->Find(name);
  return v ? v->String() : "<none>";
}

// The interfaces /proc/<pid>/net/dev lists.
std::set<std::string> Interfaces(const std::string& pid) {
  std::set<std::string> out;
  std::ifstream in("/proc/" + pid + "/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    // The two heading lines of the file have no colon and are skipped. A line such as "    lo:
    // 123" has its name from column 4 up to the colon at column 6, giving "lo".
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(' ');
    out.insert(line.substr(start, colon - start));
  }
  return out;
}

// Builds both factories over one fake node, one manual clock and the same base fields and
// annotations, so what differs between their events comes from the factories themselves. The
// process root is a parameter: one test reads the real /proc, the other a directory of its own.
class PodNetworkFactoriesTest : public ::testing::Test {
 protected:
  PipelineBuilder Builder() {
    return NewPipelineBuilder("net").SetOutputBuilder(node_.outputs->Get("")).WithClock(clock_);
  }
  std::shared_ptr<pipeline::watcher::Factory> NetStats(const std::string& procPath) {
    return *netstats::NewFactory("kubernetes", procPath, Builder(), base_, annotations_, kInterval,
                                 node_.outputs, clock_);
  }
  std::shared_ptr<pipeline::watcher::Factory> NetTable(const std::string& procPath, bool group) {
    // The resolver is shared with the test, which can therefore name an address after the fixture
    // is built. `group` is the default that a container's settings may override.
    return *netsockettable::NewFactory("kubernetes", procPath, Builder(), base_, annotations_, kInterval,
                                       resolver_, node_.outputs, group, clock_);
  }

  testutil::Node node_;
  core::ManualClock clock_;
  EventFields base_{EventFields::Map{{"kubernetes_node_name", std::string("node1")}}};
  EventAnnotations annotations_{.Index = "net", .Host = "node1"};
  std::shared_ptr<system::netsockettable::IPResolver> resolver_ = system::netsockettable::NewIPResolver();
};

TEST_F(PodNetworkFactoriesTest, EachContainerReadsThePodsNetworkNamespaceThroughItsProcess) {
  // Two child processes, each in a network namespace of its own, play the containers. They must
  // outlive the polling below, since their /proc entries vanish with them.
  NamespacedChild web, side;
  if (web.status() == 'u') GTEST_SKIP() << "this machine does not let the test make a network namespace";
  // Both states are usable. The count of expected events below adds a tcp6 line for 'k' and none
  // for '6'.
  ASSERT_TRUE(web.status() == 'k' || web.status() == '6') << web.status();
  ASSERT_TRUE(side.status() == 'k' || side.status() == '6') << side.status();
  const std::string web_pid = std::to_string(web.pid());
  const std::string side_pid = std::to_string(side.pid());
  // The web container groups its ports against the section's default; the init container has no process.
  auto pod = Pod(kUid,
                 {{.id = kWeb, .name = "web", .pid = web.pid()},
                  {.id = kSide, .name = "side", .pid = side.pid()},
                  {.id = kInit, .name = "init"}},
                 {{"fernwick.dev/web--nettable-group", "true"}});
  // Stored before the pipelines start, so that their first poll can already resolve the loopback
  // address to this name.
  resolver_->Store("127.0.0.1", "Pod: web-1 (shop)");

  core::metrics::Rate* net_rate = core::metrics::GetRate("kube_pod_net_stats_handlers_rate");
  core::metrics::Rate* table_rate = core::metrics::GetRate("kube_pod_net_socket_table_handlers_rate");
  // The rates are looked up by name and outlive a single factory, so figures left by earlier
  // handlers must be cleared before Max and Min mean anything.
  net_rate->Reset();
  table_rate->Reset();
  auto net = NetStats("/proc");
  // Grouping is off by default here; the pod's annotation turns it on for web alone, which lets
  // one run show both table forms.
  auto table = NetTable("/proc", false);
  EXPECT_EQ(net->Name(), "pod_net_stats");
  EXPECT_EQ(table->Name(), "pod_net_socket_table");
  std::unique_ptr<Handler> hn = std::move(*net->Create(pod));
  std::unique_ptr<Handler> ht = std::move(*table->Create(pod));
  ASSERT_NE(hn, nullptr);
  ASSERT_NE(ht, nullptr);
  // Two pipelines and not three: init keeps pid 0 and is passed over.
  EXPECT_EQ(net_rate->Get()->Max, 2);
  EXPECT_EQ(table_rate->Get()->Max, 2);

  // Each namespace's interfaces, and its sockets: web's tcp table grouped (three lines), side's not (five),
  // a udp line each and, where the namespace has IPv6, a tcp6 line each.
  const size_t want = Interfaces(web_pid).size() + Interfaces(side_pid).size() + 4 + 6 +
                      (web.status() == 'k') + (side.status() == 'k');
  // Polling goes on in the background, so the test waits for the full count before closing;
  // closing earlier could lose lines that are checked below.
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= want; }));
  EXPECT_TRUE(hn->Close().ok());
  EXPECT_TRUE(ht->Close().ok());
  // Closing a handler takes its pipelines off the live count, which brings it from 2 back to 0.
  EXPECT_EQ(net_rate->Get()->Min, 0);
  EXPECT_EQ(table_rate->Get()->Min, 0);

  // Sets, so the order in which the pipelines publish does not matter and a repeated line counts
  // once.
  std::map<std::string, std::set<std::string>> devices, tables;  // by container name
  for (const EventPtr& e : node_.splunk->events()) {
    const std::string name = Field(*e, "kubernetes_container_name");
    const std::string id = Field(*e, "kubernetes_container_id");
    SCOPED_TRACE(name);
    // The source must name the same container as the event's fields, which would catch annotations
    // of one container sent with the fields of another.
    EXPECT_EQ(e->Annotations().Source, "/kubernetes/container/" + id);
    EXPECT_EQ(e->Annotations().Index, "net");
    EXPECT_EQ(Field(*e, "kubernetes_node_name"), "node1");
    if (e->Annotations().Type == "net_stats") {
      devices[name].insert(Field(*e, "device"));
    } else {
      EXPECT_EQ(e->Annotations().Type, "net_socket_table");
      // The udp and tcp6 lines count towards the total above but are left out here, as tcp6
      // depends on the machine.
      if (Field(*e, "protocol") == "tcp") tables[name].insert(std::string(e->Message.view()));
    }
  }
  EXPECT_EQ(devices["web"], Interfaces(web_pid));
  EXPECT_EQ(devices["side"], Interfaces(side_pid));
  // The test's own process stands for the host. Equal sets would mean that the path did not lead
  // into the child's namespace.
  EXPECT_NE(devices["web"], Interfaces("self")) << "the host's own interfaces";
  EXPECT_EQ(devices.count("init"), 0u);
  EXPECT_EQ(tables["web"],
            (std::set<std::string>{"127.0.0.1,7000,0.0.0.0,0,,1",
                                   "127.0.0.1,7000,127.0.0.1,40001-40002,Pod: web-1 (shop),2",
                                   "127.0.0.1,40001-40002,127.0.0.1,7000,Pod: web-1 (shop),2"}));
  // Ungrouped, each connection keeps its own line with a count of 1: the listener and two lines
  // from each end make five, of which the two seen from the server's end are checked.
  EXPECT_THAT(tables["side"], IsSupersetOf({"127.0.0.1,7000,127.0.0.1,40001,Pod: web-1 (shop),1",
                                            "127.0.0.1,7000,127.0.0.1,40002,Pod: web-1 (shop),1"}));
}

TEST_F(PodNetworkFactoriesTest, WhichPodsAndContainersGetPipelines) {
  // The pids 41 and 42 below are made up. The test counts started pipelines, not events, so
  // nothing has to exist under this path.
  const std::string proc = node_.tmp.Path("proc");  // no process of the host is read
  struct Case {
    std::string name;
    std::map<std::string, std::string> annotations;
    bool hostNetwork = false;
    std::string phase = "Running";
    int64_t net = 0, table = 0;  // pipelines of each factory (0: no handler)
  };
  // In the fourth case web loses its interface counters and side its socket table, so each factory
  // is left with one pipeline but for a different container. The last case reaches zero by two
  // roads, discarding for one factory and disabling for the other.
  const std::vector<Case> cases = {
      {"two containers with a process, one without", {}, false, "Running", 2, 2},
      {"the host's network", {}, true, "Running", 0, 0},
      {"a finished pod", {}, false, "Succeeded", 0, 0},
      {"one container's net stats disabled, the other's table discarded",
       {{"fernwick.dev/web--netstats-disabled", "true"}, {"fernwick.dev/side--nettable-output", "devnull"}},
       false,
       "Running",
       1,
       1},
      {"everything to the discard output",
       {{"fernwick.dev/netstats-output", "devnull"}, {"fernwick.dev/nettable-disabled", "true"}},
       false,
       "Running",
       0,
       0},
  };
  auto net = NetStats(proc);
  auto table = NetTable(proc, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pod = Pod(kUid,
                   {{.id = kWeb, .name = "web", .pid = 41},
                    {.id = kSide, .name = "side", .pid = 42},
                    {.id = kInit, .name = "init"}},
                   c.annotations);
    // Set after the pod is built, because the helper makes a running pod and takes neither value
    // as an argument.
    pod->HostNetwork = c.hostNetwork;
    pod->Phase = c.phase;
    for (auto [factory, rate_name, want] :
         {std::tuple{net.get(), "kube_pod_net_stats_handlers_rate", c.net},
          std::tuple{table.get(), "kube_pod_net_socket_table_handlers_rate", c.table}}) {
      core::metrics::Rate* rate = core::metrics::GetRate(rate_name);
      // Without the reset Max could still hold the larger count of an earlier case.
      rate->Reset();
      core::Result<std::unique_ptr<Handler>> h = factory->Create(pod);
      ASSERT_TRUE(h.ok()) << h.error().message();
      EXPECT_EQ(*h != nullptr, want > 0) << factory->Name();
      // No handler means nothing was recorded since the reset, so there is no Max to read and
      // nothing to close.
      if (*h == nullptr) continue;
      EXPECT_EQ(rate->Get()->Max, want) << factory->Name();
      EXPECT_TRUE((*h)->Close().ok());
    }
  }
  // A null object fails the cast in Create just as an object of another type does, and comes back
  // as an error, not as a null handler.
  EXPECT_EQ(net->Create(nullptr).error().message(), "invalid type");
  EXPECT_EQ(table->Create(nullptr).error().message(), "invalid type");
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::watcher::factories
