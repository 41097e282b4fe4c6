// Cgroup statistics: the lookup of a workload's group among the 5,000 directories of a busy node's cpu
// hierarchy, answered from the cache (a sibling of an earlier lookup) or by a walk of the whole tree (an id
// that is not there), and the CPU time of one poll of the host's statistics over the real /proc and cgroup
// file system.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "pipeline/event.h"
#include "pipeline/input/system/cgroup/input.h"
#include "pipeline/input/system/cgroup/root.h"
#include "testing/cgroup_fakes.h"

namespace {

using namespace std::chrono_literals;
namespace cgroup = fernwick::pipeline::input::system::cgroup;
namespace host = fernwick::pipeline::input::system;

constexpr int kPods = 1000;
constexpr int kContainersPerPod = 4;

// kubepods/<qos>/pod<uid>/<container id>: 1,000 pod directories and 4,000 container directories.
class NodeTree {
 public:
  NodeTree() {
    const char* qos[] = {"besteffort", "burstable", "guaranteed"};
    for (int p = 0; p < kPods; p++) {
      const std::string pod =
          fmt::format("cpu/kubepods/{}/pod{:08x}-0000-4000-8000-{:012x}", qos[p % 3], p, p);
      for (int c = 0; c < kContainersPerPod; c++) tree_.Dir(pod + "/" + Container(p, c));
    }
  }
  static std::string Container(int pod, int c) { return fmt::format("{:016x}{:048x}", pod, c); }
  const std::string& path() const { return tree_.path(); }

 private:
  cgroup::fakes::Tree tree_;
};

NodeTree& Tree() {
  static NodeTree tree;
  return tree;
}

void BM_CgroupLookupCacheHit(benchmark::State& state) {
  std::shared_ptr<cgroup::Root> root =
      cgroup::NewRoot(std::make_shared<cgroup::fakes::FakeInfo>(), Tree().path());
  // The last container in walk order: its lookup walks the whole tree and leaves all of it in the cache.
  const std::string last = NodeTree::Container(kPods - 1, kContainersPerPod - 1);
  if (!root->Resolve(last, std::nullopt).ok()) state.SkipWithError("not found");
  // A sibling near the end of the cache: the longest scan a hit makes.
  const std::string sibling = NodeTree::Container(kPods - 1, kContainersPerPod - 2);
  for (auto _ : state) {
    auto c = root->Resolve(sibling, std::nullopt);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CgroupLookupCacheHit);

void BM_CgroupLookupMiss(benchmark::State& state) {
  std::shared_ptr<cgroup::Root> root =
      cgroup::NewRoot(std::make_shared<cgroup::fakes::FakeInfo>(), Tree().path());
  for (auto _ : state) {
    auto c = root->Resolve("0123456789abcdef-not-there", std::nullopt);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CgroupLookupMiss)->Unit(benchmark::kMillisecond);

// The CPU column is the poll's CPU time (user and system) on the benchmark's thread.
void BM_HostPoll(benchmark::State& state) {
  std::shared_ptr<host::Info> info = *host::NewSystemInfo("/proc");
  std::shared_ptr<cgroup::Root> root = cgroup::NewRoot(info, "/sys/fs/cgroup");
  fernwick::pipeline::EventFields base;
  base.V.emplace("cluster", "c1");
  std::shared_ptr<fernwick::pipeline::Input> in = *cgroup::NewInputForHost(
      info, std::move(*root->Resolve("/", std::nullopt)), {.Type = "host"}, 30s, base, "");
  for (auto _ : state) {
    auto e = in->Next(fernwick::pipeline::BackgroundCtx());
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_HostPoll)->Unit(benchmark::kMicrosecond);

}  // namespace
