// The three container statistics factories over a synthetic cgroup file system and proc directory: which
// containers get which pipelines, one poll's events of each, and the container names kept in the IP resolver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "core/metrics/metrics.h"
#include "pipeline/event.h"
#include "pipeline/input/docker/watcher/factories/containerstats/factory.h"
#include "pipeline/input/docker/watcher/factories/factory_testing.h"
#include "pipeline/input/docker/watcher/factories/netsockettable/factory.h"
#include "pipeline/input/docker/watcher/factories/netstats/factory.h"
#include "testing/system_fakes.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::docker::watcher::factories {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;
using pipeline::watcher::Handler;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The expected figures depend on this length: 2.5 s of throttling is 25 percent of it, and
// period_sec reads "10".
constexpr core::Duration kInterval = 10s;
// The first twelve characters differ from one another, so a short id cut at the wrong place would
// show up in the resolver's names.
const std::string kWeb = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDb = std::string(64, 'd');

// The process id and the running flag are separate, so a test can also describe a running
// container without a main process. An empty address list stands for one on the host's network.
std::shared_ptr<client::ContainerInfo> Container(const std::string& id, std::string name, int32_t pid, bool running,
                                                 std::vector<std::string> ip, Definition definition = {}) {
  auto c = client::NewContainerInfo("docker_", id, "sha256:0123", "nginx", std::move(name), {}, {}, pid, running,
                                    std::move(ip), "");
  c->SetDefinition(std::move(definition));
  return c;
}

// The map loses the order of the metrics. The test that cares about the order collects the names
// in a vector of its own.
std::map<std::string, double> MetricsOf(const Event& e) {
  std::map<std::string, double> m;
  for (const EventMetricValue& v : e.Metrics) m[v.Name] = v.Value;
  return m;
}

// Gives every test the same surroundings: outputs that record events, a clock that moves only when
// told to, and two directory trees in place of the cgroup and proc file systems. Handlers are
// locals of the test bodies, so they are destroyed before the clock, trees and outputs their
// pipelines use.
class StatsFactoriesTest : public ::testing::Test {
 protected:
  StatsFactoriesTest() {
    // The cgroup test later raises the first figure to 1800; that growth of 800 ticks is what its
    // CPU percentages are measured against.
    info_->SetCPU({1000, 4, 77});
    base_.V.emplace("docker_stats_object", "container");
    // No source is set here, so the events show the "/docker/container/<id>" that the factories
    // fill in by themselves.
    annotations_ = {.Type = "docker_stats", .Index = "metrics", .Host = "node1"};
  }

  // The pipeline gets the same manual clock as the factories and their inputs, so no test has to
  // sit through a real interval.
  PipelineBuilder Builder(std::string name) {
    return NewPipelineBuilder(std::move(name)).SetOutputBuilder(node_.outputs->Get("")).WithClock(clock_);
  }
  std::shared_ptr<pipeline::watcher::Factory> Stats() {
    // The filter agrees with WriteGroup, which places each container's group below docker/.
    return *containerstats::NewFactory(Builder("stats"), system::cgroup::NewRoot(info_, cgroups_.path(), clock_),
                                       *core::Regexp::Compile("^/docker/"), base_, annotations_, kInterval,
                                       node_.outputs, clock_);
  }
  std::shared_ptr<pipeline::watcher::Factory> NetStats() {
    return *netstats::NewFactory(Builder("netstats"), proc_.path(), base_, annotations_, kInterval, node_.outputs,
                                 clock_);
  }
  // The default is no grouping, so a grouped result in the socket table test can come only from
  // the container's own setting.
  std::shared_ptr<pipeline::watcher::Factory> NetTable(bool group = false) {
    return *netsockettable::NewFactory(Builder("net-sock-table"), proc_.path(), base_, annotations_, kInterval,
                                       resolver_, node_.outputs, group, clock_);
  }

  // A null return has two causes: an error, which has then already failed the test, or a container
  // the factory skips. Callers that need a handler check for null themselves.
  std::unique_ptr<Handler> Create(pipeline::watcher::Factory& f, const pipeline::watcher::ObjectPtr& c) {
    core::Result<std::unique_ptr<Handler>> h = f.Create(c);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? std::move(*h) : nullptr;
  }

  // The cgroup files of a container under docker/<id>, as cgroup v1 writes them.
  void WriteGroup(const std::string& id, int64_t user, int64_t system, int64_t throttled) {
    const std::string g = "docker/" + id;
    // A quota of 50000 in a period of 100000 microseconds allows half a CPU, a limit of 50
    // percent. The 512 shares are half of the customary 1024 for one CPU, a request of 50 percent.
    cgroups_.File("cpu/" + g + "/cpu.shares", "512\n");
    cgroups_.File("cpu/" + g + "/cpu.cfs_period_us", "100000\n");
    cgroups_.File("cpu/" + g + "/cpu.cfs_quota_us", "50000\n");
    // The kernel counts throttled_time in nanoseconds, so 2'500'000'000 stands for 2.5 seconds.
    cgroups_.File("cpu/" + g + "/cpu.stat", fmt::format("nr_periods 4\nnr_throttled 1\nthrottled_time {}\n", throttled));
    cgroups_.File("cpuacct/" + g + "/cpuacct.stat", fmt::format("user {}\nsystem {}\n", user, system));
    cgroups_.File("memory/" + g + "/memory.limit_in_bytes", "67108864\n");
    // The total_ lines include the groups below this one. They differ from the plain lines so that
    // the test can tell which are read: it expects 30 and 40, not 10 and 20.
    cgroups_.File("memory/" + g + "/memory.stat", "rss 10\nmapped_file 20\ntotal_rss 30\ntotal_mapped_file 40\n");
  }
  void WriteNetDev(int32_t pid, int64_t rx, int64_t tx) {
    // Eight receive columns are followed by eight transmit columns. Packets are a hundredth of the
    // bytes, so 1000 bytes come with 10 packets. The one receive drop and the two transmit errors
    // on eth0 are the same in every reading, so they must not appear as growth.
    proc_.File(fmt::format("{}/net/dev", pid),
               "Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
               "colls carrier compressed\n" +
                   fmt::format("    lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n  eth0: {} {} 0 1 0 0 0 0 {} {} 2 0 0 0 0 0\n",
                               rx, rx / 100, tx, tx / 100));
  }

  // Waits until `pipelines` pipelines have polled at the current moment and sleep until their next poll.
  void AwaitPolled(size_t pipelines) {
    // The clock stands still while this waits, so a deadline one interval ahead belongs to a
    // pipeline that has finished its poll. Files and clock may be changed only after that;
    // otherwise a poll still under way could read the new values as its old ones.
    const core::Time next = clock_.Now() + kInterval;
    // A failed ASSERT in a helper leaves only the helper; the calling test carries on.
    ASSERT_TRUE(Eventually([&] { return clock_.Deadlines().count(next) == pipelines; }));
  }

  testutil::Node node_;
  core::ManualClock clock_;
  system::fakes::Tree cgroups_;
  system::fakes::Tree proc_;
  // Shared with the cgroup root, so a test can change the CPU figures after the factory has been
  // made.
  std::shared_ptr<system::fakes::FakeInfo> info_ = std::make_shared<system::fakes::FakeInfo>();
  // The factory writes to this resolver and the tests query it directly, which shows the names
  // without a pipeline having to run.
  std::shared_ptr<system::netsockettable::IPResolver> resolver_ = system::netsockettable::NewIPResolver();
  EventFields base_;
  EventAnnotations annotations_;
};

TEST_F(StatsFactoriesTest, WhichContainersGetWhichPipelines) {
  // Each definition changes a single setting, so a row that differs from the first one shows the
  // effect of that setting alone.
  Definition stats_off, net_devnull, table_off, table_devnull;
  stats_off.Stats.Disabled = true;
  net_devnull.NetStats.Output = "devnull";
  table_off.NetTable.Disabled = true;
  table_devnull.NetTable.Output = "devnull";
  struct Case {
    std::string name;
    int32_t pid;
    bool running;
    std::vector<std::string> ip;
    Definition definition;
    // Whether the cgroup, network and socket-table factories return a handler.
    bool stats, net, table;
  };
  // The network and socket-table factories read below <proc>/<pid> and need an address as well, so
  // process 0 or an empty address list rules both out. The cgroup factory needs neither.
  const std::vector<Case> cases = {
      {"running, with an address", 42, true, {"10.0.0.5"}, {}, true, true, true},
      {"stopped", 0, false, {"10.0.0.5"}, {}, false, false, false},
      {"no main process: found by id all the same", 0, true, {"10.0.0.5"}, {}, true, false, false},
      {"host network", 42, true, {}, {}, true, false, false},
      {"stats disabled", 42, true, {"10.0.0.5"}, stats_off, false, true, true},
      {"net stats to the discard output", 42, true, {"10.0.0.5"}, net_devnull, true, false, true},
      // The addresses stay known while the container lives, so the table handler exists without a pipeline.
      {"socket table disabled", 42, true, {"10.0.0.5"}, table_off, true, true, true},
      {"socket table to the discard output", 42, true, {"10.0.0.5"}, table_devnull, true, true, true},
  };
  auto stats = Stats();
  auto net = NetStats();
  auto table = NetTable();
  EXPECT_EQ(stats->Name(), "container_stats");
  EXPECT_EQ(net->Name(), "container_net_stats");
  EXPECT_EQ(table->Name(), "container_net_socket_table");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test writes no cgroup or proc files, so the handlers asked for here have to come into
    // being without them.
    auto container = Container(kWeb, "web", c.pid, c.running, c.ip, c.definition);
    std::unique_ptr<Handler> hs = Create(*stats, container);
    std::unique_ptr<Handler> hn = Create(*net, container);
    std::unique_ptr<Handler> ht = Create(*table, container);
    EXPECT_EQ(hs != nullptr, c.stats);
    EXPECT_EQ(hn != nullptr, c.net);
    EXPECT_EQ(ht != nullptr, c.table);
    // The handlers are closed before the next row, which uses the same id and mostly the same
    // address again.
    for (auto* h : {&hs, &hn, &ht}) {
      if (*h) {
        EXPECT_TRUE((*h)->Close().ok());
      }
    }
  }
  for (auto* f : {&stats, &net, &table}) EXPECT_EQ((*f)->Create(nullptr).error().message(), "invalid type");
}

TEST_F(StatsFactoriesTest, OnePollOfAContainersCgroup) {
  WriteGroup(kWeb, 100, 50, 0);
  // The rate is looked up by name and not owned by the test, so samples from earlier handlers are
  // cleared before the maximum and minimum are checked.
  core::metrics::Rate* rate = core::metrics::GetRate("docker_container_stats_handlers_rate");
  rate->Reset();
  auto factory = Stats();
  std::unique_ptr<Handler> h = Create(*factory, Container(kWeb, "web", 42, true, {}));
  ASSERT_NE(h, nullptr);
  // The first poll finds the group and takes its first reading; the next one reports the difference.
  AwaitPolled(1);
  // The new readings are in place before the clock moves, so the second poll sees all of them
  // together. User time grows by 50, system time by 20 and throttling by 2.5 seconds.
  WriteGroup(kWeb, 150, 70, 2'500'000'000);
  info_->SetCPU({1800, 4, 87});
  clock_.Advance(kInterval);
  AwaitPolled(1);
  // Two polls give one event, since the first has no earlier reading to compare with.
  ASSERT_EQ(node_.splunk->published(), 1u);
  EXPECT_TRUE(h->Close().ok());
  EXPECT_EQ(rate->Get()->Max, 1);  // samples 1, then 0
  EXPECT_EQ(rate->Get()->Min, 0);

  const Event& e = *node_.splunk->events().at(0);
  EXPECT_EQ(e.Annotations(), (EventAnnotations{.Source = "/docker/container/" + kWeb, .Type = "docker_stats",
                                                .Index = "metrics", .Host = "node1"}));
  EXPECT_EQ(e.BaseFields()->Find("docker_stats_object")->String(), "container");
  EXPECT_EQ(e.BaseFields()->Find("docker_container_name")->String(), "web");
  EXPECT_EQ(e.BaseFields()->Find("docker_container_id")->String(), kWeb);
  EXPECT_EQ(e.BaseFields()->Find("period_sec")->String(), "10");
  std::vector<std::string> names;
  for (const EventMetricValue& v : e.Metrics) names.push_back(v.Name);
  // The names are compared in order, and metrics without a value are among them: they are sent as
  // NaN, not left out.
  EXPECT_THAT(names, ElementsAre("cpu_user_percent", "cpu_system_percent", "cpu_throttled_percent",
                                 "memory_rss_bytes", "memory_mapped_files_bytes", "io_read_bytes", "io_write_bytes",
                                 "io_wait_read_percent", "io_wait_write_percent", "cpu_limit_percent",
                                 "cpu_request_percent", "memory_limit_bytes", "memory_request_bytes"));
  std::map<std::string, double> m = MetricsOf(e);
  // 50 and 20 of the 800 ticks that 4 CPUs ran; held back for 2.5 s of 10.
  EXPECT_EQ(m["cpu_user_percent"], 25);
  // The percentage is of a single CPU: 20 of 800 ticks is 2.5 percent of the machine, times 4 CPUs
  // gives 10. In the same way 50 ticks give 25.
  EXPECT_EQ(m["cpu_system_percent"], 10);
  EXPECT_EQ(m["cpu_throttled_percent"], 25);
  EXPECT_EQ(m["memory_rss_bytes"], 30);
  EXPECT_EQ(m["memory_mapped_files_bytes"], 40);
  EXPECT_TRUE(std::isnan(m["io_read_bytes"]));  // no block-I/O accounting in this tree
  EXPECT_EQ(m["cpu_limit_percent"], 50);
  EXPECT_EQ(m["cpu_request_percent"], 50);
  EXPECT_EQ(m["memory_limit_bytes"], 64 << 20);
  // A name missing from the map would read as 0 and fail this check, so it also proves that the
  // metric was sent.
  EXPECT_TRUE(std::isnan(m["memory_request_bytes"]));
}

TEST_F(StatsFactoriesTest, TheContainersSettingsRouteItsStatistics) {
  WriteGroup(kWeb, 100, 50, 0);
  WriteNetDev(42, 1000, 500);
  Definition index_only, other_output;
  index_only.Stats.Index = "containers";
  // This output leads to the recorder node_.other, which keeps the network events apart from the
  // cgroup events in node_.splunk.
  other_output.NetStats.Output = "splunk::other";
  other_output.NetStats.Source = "net-of-web";
  auto stats = Stats();
  auto net = NetStats();
  std::unique_ptr<Handler> hs = Create(*stats, Container(kWeb, "web", 42, true, {"10.0.0.5"}, index_only));
  std::unique_ptr<Handler> hn = Create(*net, Container(kWeb, "web", 42, true, {"10.0.0.5"}, other_output));
  ASSERT_NE(hs, nullptr);
  ASSERT_NE(hn, nullptr);
  // Two pipelines share the clock, and both must be asleep before it moves.
  AwaitPolled(2);
  clock_.Advance(kInterval);
  AwaitPolled(2);
  ASSERT_EQ(node_.splunk->published(), 1u);
  // The second poll alone brings one event for each of the two interfaces. What the first poll
  // sends is left open here, hence the lower bound.
  ASSERT_GE(node_.other->published(), 2u);
  EXPECT_TRUE(hs->Close().ok());
  EXPECT_TRUE(hn->Close().ok());
  // Only the index changes; the default source stays.
  EXPECT_EQ(node_.splunk->events().at(0)->Annotations(),
            (EventAnnotations{.Source = "/docker/container/" + kWeb, .Type = "docker_stats", .Index = "containers",
                              .Host = "node1"}));
  // Source was set and is replaced; type, index and host were not and stay those of the factory.
  EXPECT_EQ(node_.other->events().at(0)->Annotations(),
            (EventAnnotations{.Source = "net-of-web", .Type = "docker_stats", .Index = "metrics", .Host = "node1"}));
}

TEST_F(StatsFactoriesTest, OnePollOfAContainersInterfaces) {
  WriteNetDev(42, 1000, 500);
  core::metrics::Rate* rate = core::metrics::GetRate("docker_container_net_stats_handlers_rate");
  rate->Reset();
  auto factory = NetStats();
  std::unique_ptr<Handler> h = Create(*factory, Container(kWeb, "web", 42, true, {"10.0.0.5"}));
  ASSERT_NE(h, nullptr);
  // Each poll reports the growth since the reading before, the first one since the input was made.
  AwaitPolled(1);
  // The events of the first poll are counted but not judged; the checks below start after them.
  const size_t first = node_.splunk->published();
  WriteNetDev(42, 3000, 800);
  clock_.Advance(kInterval);
  AwaitPolled(1);
  ASSERT_EQ(node_.splunk->published(), first + 2);
  EXPECT_TRUE(h->Close().ok());
  EXPECT_EQ(rate->Get()->Max, 1);
  EXPECT_EQ(rate->Get()->Min, 0);

  // Grouping by device spares the test from relying on the order in which the interfaces are
  // reported.
  std::map<std::string, std::map<std::string, double>> by_device;
  for (size_t i = first; i < first + 2; i++) {
    const EventPtr& e = node_.splunk->events().at(i);
    EXPECT_EQ(e->Annotations().Source, "/docker/container/" + kWeb);
    EXPECT_EQ(e->BaseFields()->Find("docker_container_name")->String(), "web");
    by_device[*e->Fields.Find("device")->text()] = MetricsOf(*e);
  }
  ASSERT_EQ(by_device.size(), 2u);
  std::map<std::string, double> eth0 = by_device["eth0"];
  // The values are differences between two readings: 3000 - 1000 bytes and 30 - 10 packets
  // received, 800 - 500 bytes and 8 - 5 packets sent. The drop counter stays at 1, which makes 0.
  EXPECT_EQ(eth0["r_bytes"], 2000);
  EXPECT_EQ(eth0["r_packets"], 20);
  EXPECT_EQ(eth0["r_drop"], 0);
  EXPECT_EQ(eth0["t_bytes"], 300);
  EXPECT_EQ(eth0["t_packets"], 3);
  // An idle interface is reported too, with zero growth.
  EXPECT_EQ(by_device["lo"]["r_bytes"], 0);
}

// An established connection from 10.0.0.5:<from> to 10.0.0.9:5432 as the kernel's tcp table writes it.
std::string Connection(int from) {
  return fmt::format("   0: 0500000A:{:04X} 0900000A:1538 01 00000000:00000000 00:00000000 00000000     0        0 1 1 "
                     "0 100 0 0 10 0\n",
                     from);
}

TEST_F(StatsFactoriesTest, SocketTablesNameTheContainersByTheirAddresses) {
  // Two connections with neighbouring local ports to the same remote address and port, which
  // grouping can fold into one line.
  proc_.File("42/net/tcp", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                           "timeout inode\n" +
                               Connection(40000) + Connection(40001));
  Definition grouped, table_off;
  grouped.NetTable.Group = true;
  table_off.NetTable.Disabled = true;
  auto factory = NetTable();
  // The database's own table is off, yet both its addresses name it while it runs.
  std::unique_ptr<Handler> db = Create(*factory, Container(kDb, "db", 43, true, {"10.0.0.9", "10.0.1.9"}, table_off));
  ASSERT_NE(db, nullptr);
  // The database is registered before the web container starts polling; otherwise the first event
  // could lack the name of the remote side.
  EXPECT_EQ(resolver_->Resolve("10.0.0.9"), "container: db (dddddddddddd)");
  EXPECT_EQ(resolver_->Resolve("10.0.1.9"), "container: db (dddddddddddd)");
  std::unique_ptr<Handler> web = Create(*factory, Container(kWeb, "web", 42, true, {"10.0.0.5"}, grouped));
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(resolver_->Resolve("10.0.0.5"), "container: web (0123456789ab)");
  // The first poll already publishes, so the clock is never advanced. The wait is for the
  // pipeline, which works in the background.
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() == 1; }));
  EXPECT_TRUE(web->Close().ok());
  const Event& e = *node_.splunk->events().at(0);
  // The fields are the local address, the range of local ports, the remote address and port, the
  // remote container's name, and the number of connections folded together, here 2.
  EXPECT_EQ(e.Message.view(), "10.0.0.5,40000-40001,10.0.0.9,5432,container: db (dddddddddddd),2");
  EXPECT_EQ(e.Annotations().Source, "/docker/container/" + kWeb);
  EXPECT_EQ(resolver_->Resolve("10.0.0.5"), "");

  // Entries are keyed by address: a newer container that took one over loses it when the older one closes.
  std::unique_ptr<Handler> newer = Create(*factory, Container(kWeb, "web2", 44, true, {"10.0.1.9"}, table_off));
  // Storing an address again replaces the name it had, so the newer container is the one found for
  // now.
  EXPECT_EQ(resolver_->Resolve("10.0.1.9"), "container: web2 (0123456789ab)");
  EXPECT_TRUE(db->Close().ok());
  EXPECT_EQ(resolver_->Resolve("10.0.0.9"), "");
  EXPECT_EQ(resolver_->Resolve("10.0.1.9"), "");
  // The address is already gone by now, and closing must still succeed when there is nothing left
  // to delete.
  EXPECT_TRUE(newer->Close().ok());
}

// A pipe that cannot start, so that its pipeline fails to build.
class BrokenPipe final : public Pipe {
 public:
  // The error comes up while the pipeline is being built, so Create fails after it has already
  // stored the container's address.
  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Error("broken");
  }
  std::string_view Name() const override { return "broken"; }
  core::Result<EventPtr> Next(const Context& ctx, Source& source) override { return source.Next(ctx); }
};

TEST_F(StatsFactoriesTest, ASocketTableThatCannotStartTakesItsAddressesBack) {
  // The pipe is part of the builder handed to the factory, so any pipeline this factory tries to
  // build fails in the same way.
  auto factory = *netsockettable::NewFactory(Builder("net-sock-table").AddPipe(std::make_shared<BrokenPipe>()),
                                             proc_.path(), base_, annotations_, kInterval, resolver_, node_.outputs,
                                             false, clock_);
  core::Result<std::unique_ptr<Handler>> h = factory->Create(Container(kWeb, "web", 42, true, {"10.0.0.5"}));
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), "failed to build pipeline. broken");
  // No handler exists that could be closed, so the empty answer shows that Create itself removed
  // the address.
  EXPECT_EQ(resolver_->Resolve("10.0.0.5"), "");
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker::watcher::factories
