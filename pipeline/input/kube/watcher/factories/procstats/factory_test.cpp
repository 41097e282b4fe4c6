#include "pipeline/input/kube/watcher/factories/procstats/factory.h"

#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "pipeline/event.h"
#include "pipeline/input/kube/watcher/factories/pods_testing.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::kube::watcher::factories::procstats {
namespace {

using pipeline::watcher::Handler;
using testpods::Pod;

const std::string kUid = "6f1c2d3e-0a1b-4c5d-8e9f-0123456789ab";
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

std::string Group(const std::string& id) { return "/kubepods/burstable/pod" + kUid + "/" + id; }

// What the pipe makes of one process event of the cpuset `cpuset`: "dropped", or the container name it
// gained ("" for none) and its annotations' source, index and output.
std::string Enrich(docker::watcher::factories::procstats::EnrichPipe& pipe, const std::string& cpuset) {
  fakes::QueueSource source;
  EventFields fields;
  fields.V.emplace("cpuset", cpuset);
  source.Push(NewMetricsEvent(core::Time{}, {.Source = "host-src", .Index = "host-idx", .Output = "procs"},
                              nullptr, std::move(fields), {{"cpu", 1}}));
  core::Result<EventPtr> e = pipe.Next(BackgroundCtx(), source);
  if (!e.ok()) {
    EXPECT_TRUE(e.error().Is(core::ErrorKind::kNoData));
    return "dropped";
  }
  const FieldValue* name = (*e)->Fields.Find("kubernetes_container_name");
  const EventAnnotations& a = (*e)->Annotations();
  return (name ? name->String() : "") + "|" + a.Source + "|" + a.Index + "|" + a.Output;
}

std::unique_ptr<Handler> Create(pipeline::watcher::Factory& factory, std::shared_ptr<client::PodInfo> pod) {
  core::Result<std::unique_ptr<Handler>> h = factory.Create(std::move(pod));
  EXPECT_TRUE(h.ok()) << h.error().message();
  return h.ok() ? std::move(*h) : nullptr;
}

TEST(KubeProcStatsFactoryTest, APodsContainersEnrichTheirProcessesWhileItsHandlerLives) {
  FactoryAndPipe fp = *NewFactory(std::nullopt, "", "pods-idx", "/kubernetes/proc");
  EXPECT_EQ(fp.factory->Name(), "procstats");
  core::metrics::Rate* rate = core::metrics::GetRate("kube_proc_stats_handlers_rate");
  rate->Reset();
  std::unique_ptr<Handler> h = Create(
      *fp.factory, Pod(kUid, {{.id = kA, .name = "a"}, {.id = kB, .name = "b"}, {.id = kC, .name = "c"}},
                       {{"fernwick.dev/a--procstats-index", "apps"},
                        {"fernwick.dev/b--procstats-output", "DevNull"},
                        {"fernwick.dev/c--procstats-disabled", "true"}}));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(rate->Get()->Max, 1);

  // Without an output anywhere, the events keep the one the process statistics chose.
  EXPECT_EQ(Enrich(*fp.pipe, Group(kA)), "a|/kubernetes/proc|apps|procs");
  EXPECT_EQ(Enrich(*fp.pipe, "/kubepods.slice/kubepods-pod" + kUid + ".slice/crio-" + kA + ".scope"),
            "a|/kubernetes/proc|apps|procs");
  EXPECT_EQ(Enrich(*fp.pipe, Group(kB)), "dropped");
  EXPECT_EQ(Enrich(*fp.pipe, Group(kC)), "|host-src|host-idx|procs");
  EXPECT_EQ(Enrich(*fp.pipe, "/"), "|host-src|host-idx|procs");

  // Closing takes exactly the pod's entries away, and the handler off the count.
  EXPECT_TRUE(h->Close().ok());
  EXPECT_EQ(Enrich(*fp.pipe, Group(kA)), "|host-src|host-idx|procs");
  EXPECT_EQ(Enrich(*fp.pipe, Group(kB)), "|host-src|host-idx|procs");
  EXPECT_EQ(rate->Get()->Min, 0);

  // A finished pod stores nothing and gets no handler; a pod whose every container is off still counts.
  auto finished = Pod(kUid, {{.id = kA, .name = "a"}});
  finished->Phase = "Failed";
  EXPECT_EQ(Create(*fp.factory, finished), nullptr);
  EXPECT_EQ(Enrich(*fp.pipe, Group(kA)), "|host-src|host-idx|procs");
  std::unique_ptr<Handler> off = Create(
      *fp.factory, Pod(kUid, {{.id = kA, .name = "a"}}, {{"fernwick.dev/procstats-disabled", "true"}}));
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(Enrich(*fp.pipe, Group(kA)), "|host-src|host-idx|procs");
  EXPECT_TRUE(off->Close().ok());
  EXPECT_EQ(fp.factory->Create(nullptr).error().message(), "invalid type");
}

TEST(KubeProcStatsFactoryTest, TheDiscardOutputAsTheDefault) {
  FactoryAndPipe fp = *NewFactory(*core::Regexp::Compile("^/kubepods"), "devnull", "", "");
  std::unique_ptr<Handler> h =
      Create(*fp.factory, Pod(kUid, {{.id = kA, .name = "a"}, {.id = kB, .name = "b"}},
                              {{"fernwick.dev/b--procstats-output", "splunk"}}));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Enrich(*fp.pipe, Group(kA)), "dropped");
  EXPECT_EQ(Enrich(*fp.pipe, Group(kB)), "b|host-src|host-idx|splunk");
  // Neither a container of the pod nor a path the filter lets through: dropped.
  EXPECT_EQ(Enrich(*fp.pipe, Group(kC)), "dropped");
  EXPECT_EQ(Enrich(*fp.pipe, "/docker/" + kB), "dropped");
  EXPECT_TRUE(h->Close().ok());
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::watcher::factories::procstats
