// How the real daemon (monitor -environment kubernetes) tells which pods of its node are gone when the pod
// watch's replay always skips a record: the fake API server keeps a pod whose record is over the size limit,
// and another that turns undecodable, while a third is deleted during an outage of the server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kube_node_testing.h"
#include "testing/occurrences.h"

namespace fernwick::cmd {
namespace {

namespace kube = fernwick::testing::kube;
using fernwick::testing::Occurrences;
using kube_node::KubeNode;
using namespace std::chrono_literals;

class MonitorKubeReplayTest : public ::testing::Test {
 protected:
  // A pod of the node with one CRI-O container, whose id is made of `n`.
  static kube::PodSpec PodOf(const std::string& name, int n) {
    char id[65];
    std::snprintf(id, sizeof id, "%064x", n);
    kube::PodSpec spec{.name = name, .uid = "uid-" + name};
    spec.containers = {{.name = "app", .id = std::string("cri-o://") + id}};
    return spec;
  }

  // Appends a CRI line to the log of the pod's container.
  void Log(const kube::PodSpec& pod, const std::string& line) {
    KubeNode::AppendCri(node_.pods + "/default_" + pod.name + "_" + pod.uid + "/app/0.log",
                        {"stdout F " + line});
  }

  bool Arrived(const std::vector<std::string>& lines) const {
    return node_.WaitFor(
        [&] {
          return std::all_of(lines.begin(), lines.end(),
                             [&](const std::string& l) { return node_.Arrived(l); });
        },
        60s);
  }

  KubeNode node_;
};

TEST_F(MonitorKubeReplayTest, APodDeletedDuringAnOutageIsClosedThoughEveryReplaySkipsARecord) {
  // "stays" and "bent" live throughout, "gone" is deleted while the server is down, and "big" is over the
  // 16 MiB a record may have in every replay (its first bytes name it).
  const kube::PodSpec stays = PodOf("stays", 1), bent = PodOf("bent", 2), gone = PodOf("gone", 3);
  for (const kube::PodSpec& pod : {stays, bent, gone}) {
    Log(pod, pod.name + "-1");
    node_.api.Put(kube::Pod(pod));
  }
  kube::PodSpec big = PodOf("big", 4);
  big.containers[0].image = "PLACE";
  std::string big_pod = kube::Pod(big);
  big_pod.replace(big_pod.find("PLACE"), 5, std::string(17 << 20, 'x'));
  node_.api.Put(big_pod);
  auto daemon = node_.StartDaemon();
  ASSERT_TRUE(Arrived({"stays-1", "bent-1", "gone-1"})) << daemon->Stderr();

  // "bent" changes into a record that does not decode (a start time that is no time): skipped from now on.
  std::string bent_pod = kube::Pod(bent);
  bent_pod.replace(bent_pod.find("2024-05-01T10:00:05Z"), 20, "not a time");
  node_.api.Put(bent_pod);
  ASSERT_TRUE(daemon->WaitForOutput("skipping a watch record of v1/pod: Pod default/bent", 60s))
      << daemon->Stderr();

  // A 4 s outage: the server answers 503 to everything, and "gone" is deleted meanwhile.
  const size_t watches = node_.api.WatchesOpened("pods");
  const auto outage = std::chrono::steady_clock::now();
  node_.api.FailNext(503, 1000000, "/api");
  node_.api.EndWatches();
  ASSERT_TRUE(node_.api.Delete("v1", "Pod", "default", "gone"));
  const size_t asked = node_.api.RequestsTo("/api/v1/pods").size();
  ASSERT_TRUE(node_.WaitFor([&] { return node_.api.RequestsTo("/api/v1/pods").size() > asked; }, 60s))
      << daemon->Stderr();
  std::this_thread::sleep_until(outage + 4s);
  node_.api.ClearFaults();

  // The server is back: its first watch replays every pod, "gone" no more, and the server ends it. The
  // pod is closed at the next one.
  ASSERT_TRUE(node_.WaitFor(
      [&] { return node_.api.WatchesOpened("pods") > watches && node_.api.OpenWatches("pods") > 0; }, 60s))
      << daemon->Stderr();
  node_.api.EndWatches();
  EXPECT_TRUE(daemon->WaitForOutput("closing uid-gone", 60s)) << daemon->Stdout();

  // "bent" keeps its pipeline.
  Log(bent, "bent-2");
  EXPECT_TRUE(Arrived({"bent-2"})) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  const std::string out = daemon->Stdout();
  for (const std::string name : {"stays", "bent", "gone"}) {
    EXPECT_EQ(Occurrences(out, "watching uid-" + name), 1u) << out;
  }
  EXPECT_EQ(Occurrences(out, "closing uid-gone"), 1u) << out;
  EXPECT_EQ(Occurrences(out, "closing uid-"), 1u) << out;
  EXPECT_EQ(Occurrences(out, "watching uid-big"), 0u) << out;
  EXPECT_GE(Occurrences(daemon->Stderr(), "skipping a watch record of v1/pod: Pod default/big (uid uid-big)"),
            1u)
      << daemon->Stderr();
}

}  // namespace
}  // namespace fernwick::cmd
