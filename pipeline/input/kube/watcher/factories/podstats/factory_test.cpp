/*
 * Runs the pod statistics factory against cgroup trees written to a temporary directory, with a
 * manual clock and fake outputs. A typical run creates a handler, waits until its pipelines have
 * polled and gone to sleep, advances the clock by one interval and waits again, because the first
 * poll finds the groups and the second reports. The checks then read the published events and the
 * handlers' rate. The tests cover the figures in both directory layouts, the effect of annotations
 * and the cleanup after a failed start.
 */
#include "pipeline/input/kube/watcher/factories/podstats/factory.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/metrics/metrics.h"
#include "pipeline/event.h"
#include "pipeline/input/docker/watcher/factories/factory_testing.h"
#include "pipeline/input/kube/watcher/factories/pods_testing.h"
#include "testing/system_fakes.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::kube::watcher::factories::podstats {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;
using pipeline::watcher::Handler;
using ::testing::HasSubstr;
using testpods::Pod;
using testpods::TestContainer;
namespace testutil = docker::watcher::factories::testutil;

constexpr core::Duration kInterval = 10s;
// A double, so that products such as 128 * kMiB fit the resource figures and compare directly with
// metric values.
constexpr double kMiB = 1 << 20;
const std::string kUid = "6f1c2d3e-0a1b-4c5d-8e9f-0123456789ab";
// Not a run of one letter like kSide, so the two container ids share no long stretch and neither
// can be found in the other's directory name.
const std::string kWeb = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSide = std::string(64, 'e');

// If a name occurs twice the later value wins. Callers read the map with [], which gives 0 for a
// missing metric, so an expected value other than 0 also proves that the metric was sent.
std::map<std::string, double> MetricsOf(const Event& e) {
  std::map<std::string, double> m;
  for (const EventMetricValue& v : e.Metrics) m[v.Name] = v.Value;
  return m;
}

std::string Field(const Event& e, std::string_view name) {
  const FieldValue* v = e.Fields.Find(name);
  if (v == nullptr && e.BaseFields() != nullptr) v = e.BaseFields()->Find(name);
  return v ? v->String() : "<none>";
}

// The two containers of the pod: web declares limits and requests, side only limits.
std::vector<TestContainer> Containers() {
  // CPU is in cores and memory in bytes. The missing request of side shows both how an undeclared
  // figure is reported and that it adds nothing to the pod's sum.
  return {{.id = kWeb, .name = "web", .limits = {0.5, 128 * kMiB}, .requests = {0.25, 64 * kMiB}},
          {.id = kSide, .name = "side", .limits = {0.25, 64 * kMiB}}};
}

// A pipeline output whose writer cannot be made.
class NoWriter final : public PipelineOutputBuilder {
 public:
  // Fails when a pipeline is built and not when the output is looked up, so the failure comes
  // after routing has succeeded.
  core::Result<std::shared_ptr<Output>> Build() override { return core::Error("no writer"); }
  std::string_view Name() const override { return "broken"; }
};

// Each test gets its own outputs, clock and machine figures, but the handlers' rate is found by
// name and has to be reset by the test itself.
class PodStatsFactoryTest : public ::testing::Test {
 protected:
  PodStatsFactoryTest() {
    // The baseline of the machine's CPU figures; usage is worked out from the change between two
    // polls.
    info_->SetCPU({1000, 4, 77});
    base_.V.emplace("kubernetes_node_name", "node1");
    // The names are those that the pods' annotations may ask for. "broken" leads to the builder
    // that always fails, and the two fake outputs are separate so that routing can be told apart.
    outputs_ = output::NewFactory({{"", node_.splunk},
                                   {"splunk", node_.splunk},
                                   {"splunk::other", node_.other},
                                   {"devnull", output::devnull::NewBuilder()},
                                   {"broken", std::make_shared<NoWriter>()}});
  }

  std::shared_ptr<pipeline::watcher::Factory> Make(const system::fakes::Tree& cgroups) {
    // The pods filter has no slash at its end, so it admits both "/kubepods/..." and
    // "/kubepods.slice/..." and keeps out "/system.slice/...". Containers are searched without a
    // filter.
    return *NewFactory("kubernetes", system::cgroup::NewRoot(info_, cgroups.path(), clock_),
                       *core::Regexp::Compile("^/kubepods"), std::nullopt,
                       NewPipelineBuilder("stats").SetOutputBuilder(outputs_->Get("")).WithClock(clock_),
                       base_, {.Type = "kube_stats", .Index = "metrics", .Host = "node1"}, kInterval,
                       outputs_, clock_);
  }

  // A group's CPU, throttling and memory files as cgroup v1 writes them. Its quota and memory limit are
  // there to show that they are not what the events report.
  static void WriteGroup(const system::fakes::Tree& t, const std::string& g, int64_t user, int64_t rss) {
    t.File("cpu/" + g + "/cpu.cfs_period_us", "100000\n");
    // With the period above, this quota would be three cores or 300 percent, and the memory limit
    // below would be 1 GiB; neither can be mistaken for the declared 75 percent and 192 MiB.
    t.File("cpu/" + g + "/cpu.cfs_quota_us", "300000\n");
    t.File("cpu/" + g + "/cpu.stat", "nr_periods 4\nnr_throttled 0\nthrottled_time 0\n");
    t.File("cpuacct/" + g + "/cpuacct.stat", fmt::format("user {}\nsystem 0\n", user));
    t.File("memory/" + g + "/memory.limit_in_bytes", "1073741824\n");
    t.File("memory/" + g + "/memory.stat", fmt::format("total_rss {}\ntotal_mapped_file 0\n", rss));
  }

  // Waits until `pipelines` pipelines have polled at the current moment and sleep until their next one.
  void AwaitPolled(size_t pipelines) {
    // A pipeline that has polled sleeps until one interval from now, so the number of sleepers due
    // at that moment tells how many are done. Advancing the clock before that could let a slow
    // pipeline miss the first poll and never reach its second.
    const core::Time next = clock_.Now() + kInterval;
    ASSERT_TRUE(Eventually([&] { return clock_.Deadlines().count(next) == pipelines; }));
  }

  // Two polls of every pipeline of `pod`: the first finds the groups, the second reports. The handler's
  // pipeline count (0: no handler), with the events left in the outputs.
  int64_t TwoPolls(pipeline::watcher::Factory& factory, const std::shared_ptr<client::PodInfo>& pod) {
    core::metrics::Rate* rate = core::metrics::GetRate("kube_pod_stats_handlers_rate");
    // Must come before Create, whose count is read from Max below.
    rate->Reset();
    core::Result<std::unique_ptr<Handler>> h = factory.Create(pod);
    EXPECT_TRUE(h.ok()) << h.error().message();
    // A failed Create has already been reported by the check above; a null handler is a valid
    // result and counts as no pipelines.
    if (!h.ok() || *h == nullptr) return 0;
    // Read before closing. The number of pipelines is taken from the rate and then serves as the
    // number of sleepers to wait for.
    const int64_t n = rate->Get()->Max;
    AwaitPolled(n);
    clock_.Advance(kInterval);
    AwaitPolled(n);
    EXPECT_TRUE((*h)->Close().ok());
    // Closing lowers the live count by every pipeline of the handler.
    EXPECT_EQ(rate->Get()->Min, 0);
    // One record when the handler starts and one when it closes, whatever the number of its
    // pipelines.
    EXPECT_EQ(rate->Get()->Count, 2);
    return n;
  }

  testutil::Node node_;
  std::shared_ptr<output::Factory> outputs_;
  core::ManualClock clock_;
  std::shared_ptr<system::fakes::FakeInfo> info_ = std::make_shared<system::fakes::FakeInfo>();
  EventFields base_;
};

TEST_F(PodStatsFactoryTest, APodAndItsContainersInBothKubeletLayouts) {
  // The systemd layout writes the uid with "_" for "-", so the input has to find the group under
  // that spelling too.
  std::string underscored = kUid;
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  struct Layout {
    std::string driver;
    std::string pod;        // the pod's group
    std::string container;  // a container's group below it, {} the id
  };
  const Layout layouts[] = {
      {"cgroupfs", "kubepods/burstable/pod" + kUid, "{}"},
      {"systemd", "kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + underscored + ".slice",
       "cri-containerd-{}.scope"},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.driver);
    // The previous layout left the figures at their later values; without this the change of 800
    // ticks would not come about again.
    info_->SetCPU({1000, 4, 77});
    // Declared before the factory and the handler, so the directory is still there when they are
    // destroyed.
    system::fakes::Tree cgroups;
    // Groups of other pods and of the node's services are passed over.
    WriteGroup(cgroups, "system.slice/docker.service", 0, 0);
    WriteGroup(cgroups, "kubepods/besteffort/pod11111111-2222-3333-4444-555555555555", 0, 0);
    // The pattern is chosen at run time, hence fmt::runtime. It gives the bare id for cgroupfs and
    // "cri-containerd-<id>.scope" for systemd.
    const std::string web = l.pod + "/" + fmt::format(fmt::runtime(l.container), kWeb);
    const std::string side = l.pod + "/" + fmt::format(fmt::runtime(l.container), kSide);
    for (const std::string& g : {l.pod, web, side}) WriteGroup(cgroups, g, 100, 0);
    auto factory = Make(cgroups);
    EXPECT_EQ(factory->Name(), "pod_stats");
    // Events of the previous layout have the same sources and would hide missing ones.
    node_.splunk->Clear();

    core::metrics::Rate* rate = core::metrics::GetRate("kube_pod_stats_handlers_rate");
    rate->Reset();
    std::unique_ptr<Handler> h = std::move(*factory->Create(Pod(kUid, Containers())));
    ASSERT_NE(h, nullptr);
    // One pipeline for the pod and one for each of its two containers.
    EXPECT_EQ(rate->Get()->Max, 3);
    // The files may change only after this wait: the first poll has to see the old values for the
    // second to measure a difference.
    AwaitPolled(3);
    // 80, 40 and 20 of the 800 ticks that 4 CPUs ran.
    WriteGroup(cgroups, l.pod, 180, 300 << 20);
    WriteGroup(cgroups, web, 140, 200 << 20);
    WriteGroup(cgroups, side, 120, 100 << 20);
    info_->SetCPU({1800, 4, 87});
    clock_.Advance(kInterval);
    AwaitPolled(3);
    EXPECT_TRUE(h->Close().ok());
    EXPECT_EQ(rate->Get()->Min, 0);

    std::map<std::string, const Event*> by_source;
    // A later event of the same source replaces an earlier one. The map holds bare pointers, so
    // the output must not be cleared before the checks below are done.
    for (const EventPtr& e : node_.splunk->events()) by_source[e->Annotations().Source] = e.get();
    ASSERT_EQ(by_source.size(), 3u);
    const Event* pod = by_source["/kubernetes/pod/" + kUid];
    const Event* w = by_source["/kubernetes/container/" + kWeb];
    const Event* s = by_source["/kubernetes/container/" + kSide];
    // Looking up a missing source with [] gives a null pointer, which is caught here before it is
    // used.
    ASSERT_TRUE(pod && w && s);

    EXPECT_EQ(
        pod->Annotations(),
        (EventAnnotations{
            .Source = "/kubernetes/pod/" + kUid, .Type = "kube_stats", .Index = "metrics", .Host = "node1"}));
    EXPECT_EQ(Field(*pod, "kubernetes_stats_object"), "pod");
    EXPECT_EQ(Field(*pod, "kubernetes_pod_name"), "web-1");
    EXPECT_EQ(Field(*pod, "kubernetes_node_name"), "node1");
    // The pod's event takes its fields from the pod and the base fields, so a container's name in
    // it would mean that fields had leaked.
    EXPECT_EQ(Field(*pod, "kubernetes_container_name"), "<none>");
    std::map<std::string, double> m = MetricsOf(*pod);
    // 80 of 800 ticks is a tenth of what 4 CPUs ran, that is 0.4 of one core or 40 percent. In the
    // same way 40 ticks give 20 percent for web and 20 ticks give 10 for side.
    EXPECT_EQ(m["cpu_user_percent"], 40);
    EXPECT_EQ(m["memory_rss_bytes"], 300 * kMiB);
    // The sums of what the containers declare, not the group's own files.
    EXPECT_EQ(m["cpu_limit_percent"], 75);
    // Only web declares a request, 0.25 of a core, so the pod's sum equals web's own.
    EXPECT_EQ(m["cpu_request_percent"], 25);
    // 128 MiB of web and 64 MiB of side.
    EXPECT_EQ(m["memory_limit_bytes"], 192 * kMiB);
    EXPECT_EQ(m["memory_request_bytes"], 64 * kMiB);

    EXPECT_EQ(Field(*w, "kubernetes_stats_object"), "container");
    EXPECT_EQ(Field(*w, "kubernetes_container_name"), "web");
    EXPECT_EQ(Field(*w, "kubernetes_node_name"), "node1");
    m = MetricsOf(*w);
    EXPECT_EQ(m["cpu_user_percent"], 20);
    EXPECT_EQ(m["memory_rss_bytes"], 200 * kMiB);
    EXPECT_EQ(m["cpu_limit_percent"], 50);
    EXPECT_EQ(m["cpu_request_percent"], 25);
    EXPECT_EQ(m["memory_limit_bytes"], 128 * kMiB);
    EXPECT_EQ(m["memory_request_bytes"], 64 * kMiB);

    EXPECT_EQ(Field(*s, "kubernetes_container_name"), "side");
    m = MetricsOf(*s);
    EXPECT_EQ(m["cpu_user_percent"], 10);
    EXPECT_EQ(m["cpu_limit_percent"], 25);
    // Nothing declared: not a number, whatever the group's files say.
    EXPECT_TRUE(std::isnan(m["cpu_request_percent"]));
    EXPECT_TRUE(std::isnan(m["memory_request_bytes"]));
  }
}

TEST_F(PodStatsFactoryTest, WhichPodsGetWhichPipelines) {
  const std::string kHash = "0123456789abcdef0123456789abcdef";
  const std::string kStaticUid = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  system::fakes::Tree cgroups;
  // There is a group named by the hash but none named by the static pod's uid, so a search by that
  // uid would find nothing and its case would report no event.
  for (const std::string& g : {"kubepods/pod" + kUid, "kubepods/pod" + kUid + "/" + kWeb,
                               "kubepods/pod" + kUid + "/" + kSide, "kubepods/pod" + kHash}) {
    // The counters stay as they are for the whole test, which looks at where events go and not at
    // their figures.
    WriteGroup(cgroups, g, 100, 0);
  }
  auto factory = Make(cgroups);
  struct Case {
    std::string name;
    std::string uid;
    std::map<std::string, std::string> annotations;
    std::set<std::string> want;  // "<output>|<source>" of the reported events
  };
  const std::string pod = "/kubernetes/pod/" + kUid;
  const std::string web = "/kubernetes/container/" + kWeb;
  const std::string side = "/kubernetes/container/" + kSide;
  // The expected set also gives the number of pipelines, because no two of a case share both
  // output and source. In the second case the pod and side are discarded and web alone goes to the
  // other output, so one pipeline is left.
  const std::vector<Case> cases = {
      {"all of them", kUid, {}, {"splunk|" + pod, "splunk|" + web, "splunk|" + side}},
      {"the pod's output is the discard output, which the containers inherit unless they name another",
       kUid,
       {{"fernwick.dev/stats-output", "devnull"}, {"fernwick.dev/web--stats-output", "splunk::other"}},
       {"splunk::other|" + web}},
      {"one container disabled, one to the discard output",
       kUid,
       {{"fernwick.dev/web--stats-disabled", "true"}, {"fernwick.dev/side--stats-output", "devnull"}},
       {"splunk|" + pod}},
      {"everything disabled", kUid, {{"fernwick.dev/stats-disabled", "true"}}, {}},
      {"a container's own source",
       kUid,
       {{"fernwick.dev/side--stats-source", "side-src"}},
       {"splunk|" + pod, "splunk|" + web, "splunk|side-src"}},
      // Its group is named by the hash; its source still by its uid.
      {"a static pod",
       kStaticUid,
       {{"kubernetes.io/config.hash", kHash},
        {"kubernetes.io/config.mirror", kHash},
        {"fernwick.dev/web--stats-disabled", "true"},
        {"fernwick.dev/side--stats-disabled", "true"}},
       {"splunk|/kubernetes/pod/" + kStaticUid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_.splunk->Clear();
    node_.other->Clear();
    std::shared_ptr<client::PodInfo> observed = Pod(c.uid, Containers(), c.annotations);
    // The helper stores the annotations but does not derive the hash from them, so it is set by
    // hand.
    if (c.annotations.count("kubernetes.io/config.hash")) observed->ConfigHash = kHash;  // a mirror pod
    const int64_t n = TwoPolls(*factory, observed);
    EXPECT_EQ(n, static_cast<int64_t>(c.want.size()));
    std::set<std::string> got;
    // Both outputs are read, so an event sent to the wrong one shows up as an unexpected entry and
    // not just as a missing one.
    for (auto* out : {node_.splunk.get(), node_.other.get()}) {
      for (const EventPtr& e : out->events())
        got.insert(std::string(out->Name()) + "|" + e->Annotations().Source);
    }
    EXPECT_EQ(got, c.want);
  }

  auto stopped = Pod(kUid, Containers());
  // The helper builds a running pod, so the phase is changed afterwards. Create then returns
  // success with a null handler.
  stopped->Phase = "Succeeded";
  core::Result<std::unique_ptr<Handler>> h = factory->Create(stopped);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, nullptr);
  EXPECT_EQ(factory->Create(nullptr).error().message(), "invalid type");
}

TEST_F(PodStatsFactoryTest, APipelineThatCannotStartTakesThePodsOthersDown) {
  // Left empty on purpose: the pipelines start without their groups, which are looked for at the
  // polls.
  system::fakes::Tree cgroups;
  auto factory = Make(cgroups);
  core::metrics::Rate* rate = core::metrics::GetRate("kube_pod_stats_handlers_rate");
  // Cleared so that the last check can tell that nothing was recorded during this test.
  rate->Reset();
  // The pod's own pipeline starts first; the container's output cannot be made.
  core::Result<std::unique_ptr<Handler>> h = factory->Create(
      Pod(kUid, {{.id = kWeb, .name = "web"}}, {{"fernwick.dev/web--stats-output", "broken"}}));
  // The container's failure becomes the result of the whole Create, although the pod's own
  // pipeline had started.
  ASSERT_FALSE(h.ok());
  EXPECT_THAT(h.error().message(), HasSubstr("failed to build pipeline. "));
  EXPECT_THAT(h.error().message(), HasSubstr("no writer"));
  // No handler owns the pod's pipeline, so it was closed: its output had its last flush.
  ASSERT_TRUE(Eventually([&] { return node_.splunk->final_flushes() == 1; }));
  // No sleeper is left on the clock, so the pod's pipeline will not poll again.
  EXPECT_TRUE(clock_.Deadlines().empty());
  // No value at all, and not a count of 0: Create gave up before handing the pipelines to the live
  // handlers.
  EXPECT_FALSE(rate->Get().has_value());
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::watcher::factories::podstats
