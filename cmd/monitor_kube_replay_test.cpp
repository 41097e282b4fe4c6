// How the real daemon (monitor -environment kubernetes) tells which pods of its node are gone when the pod
// watch's replay always skips a record: the fake API server keeps a pod whose record is over the size limit,
// and another that turns undecodable, while a third is deleted during an outage of the server. And how it
// follows a static pod whose mirror pod the API server made again during an outage.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

  // A 4 s outage of the API server, which answers 503 to everything while `meanwhile` changes its
  // objects; whether the daemon asked in vain during it and has opened a watch of pods again after it.
  bool Outage(const fernwick::testing::Process& daemon, const std::function<void()>& meanwhile) {
    const size_t watches = node_.api.WatchesOpened("pods");
    const auto outage = std::chrono::steady_clock::now();
    node_.api.FailNext(503, 1000000, "/api");
    node_.api.EndWatches();
    meanwhile();
    const size_t asked = node_.api.RequestsTo("/api/v1/pods").size();
    const bool failed =
        node_.WaitFor([&] { return node_.api.RequestsTo("/api/v1/pods").size() > asked; }, 60s);
    std::this_thread::sleep_until(outage + 4s);
    node_.api.ClearFaults();
    const bool back = node_.WaitFor(
        [&] { return node_.api.WatchesOpened("pods") > watches && node_.api.OpenWatches("pods") > 0; }, 60s);
    EXPECT_TRUE(failed && back) << daemon.Stderr();
    return failed && back;
  }

  bool Arrived(const std::vector<std::string>& lines) const {
    return node_.WaitFor([&] {
      return std::all_of(lines.begin(), lines.end(), [&](const std::string& l) { return node_.Arrived(l); });
    });
  }

  KubeNode node_;
};

TEST_F(MonitorKubeReplayTest, APodDeletedDuringAnOutageIsClosedThoughEveryReplaySkipsARecord) {
  // "stays" and "bent" live throughout, "gone" is deleted while the server is down, and "big" is over the
  // 16 MiB a record may have in every replay (its first bytes name it). On a busy host a replay takes many
  // seconds to pass that record: no watch may reach the client's limit meanwhile, or it would end before the
  // pods after "big" came.
  node_.kube_timeout = "120s";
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

  // A 4 s outage, and "gone" is deleted meanwhile.
  ASSERT_TRUE(Outage(*daemon, [&] { EXPECT_TRUE(node_.api.Delete("v1", "Pod", "default", "gone")); }));

  // The server is back: its first watch replays every pod, "gone" no more, and the server ends it. The
  // pod is closed at the next one.
  node_.api.EndWatches();
  EXPECT_TRUE(daemon->WaitForOutput("closing uid-gone", 120s)) << daemon->Stdout();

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

// The API server makes a static pod's mirror pod again when it is deleted, with a new uid. When that happens
// while the daemon's watch is down, the replay after it shows the new mirror pod only: it is the static pod,
// and takes over its files from the mirror pod before it, once that one's pipelines have closed.
TEST_F(MonitorKubeReplayTest, AMirrorPodMadeAgainDuringAnOutageReadsTheStaticPodsLinesAfterOneReplay) {
  const std::string hash = "0123456789abcdef0123456789abcdef";
  node_.api.Put(kube::Namespace("kube-system"));
  const auto mirror = [&](const std::string& uid) {
    kube::PodSpec spec = PodOf("static-node-1", 5);
    spec.namespace_ = "kube-system";
    spec.uid = uid;
    spec.annotations = {{"kubernetes.io/config.hash", hash},
                        {"kubernetes.io/config.mirror", hash},
                        {"fernwick.dev/volume.data-logs-name", "data"}};
    spec.owners = {{.kind = "Node", .name = "node-1", .uid = "uid-node-1", .api_version = "v1"}};
    std::string pod = kube::Pod(spec);
    const std::string at = "\"spec\":{";
    pod.replace(pod.find(at), at.size(), at + R"("volumes":[{"name":"data","emptyDir":{}}],)");
    return pod;
  };
  // What the kubelet keeps of the static pod, under its hash: its log folder and its volume.
  const std::string log = node_.pods + "/kube-system_static-node-1_" + hash + "/app/0.log";
  const std::string volume =
      KubeNode::Mkdir(node_.kubelet + "/pods/" + hash + "/volumes/kubernetes.io~empty-dir/data");
  KubeNode::AppendCri(log, {"stdout F static-1"});
  KubeNode::Append(volume + "/app.log", {"static-volume-1"});
  node_.api.Put(mirror("uid-mirror-1"));
  node_.kube_timeout = "10m";  // no watch ends but those the test ends
  auto daemon = node_.StartDaemon();
  ASSERT_TRUE(Arrived({"static-1", "static-volume-1"})) << daemon->Stderr();

  // A 4 s outage, and the mirror pod is deleted and made again meanwhile.
  const size_t watches = node_.api.WatchesOpened("pods");
  ASSERT_TRUE(Outage(*daemon, [&] {
    EXPECT_TRUE(node_.api.Delete("v1", "Pod", "kube-system", "static-node-1"));
    node_.api.Put(mirror("uid-mirror-2"));
  }));

  // The server is back, and its watch stays open: within its replay the new mirror pod takes the static
  // pod's files over, once the old one's pipelines have closed (its volume is watched a second time).
  const std::string watching = "watching " + volume + "/(glob";
  ASSERT_TRUE(node_.WaitFor([&] { return Occurrences(daemon->Stdout(), watching) >= 2; }, 60s))
      << daemon->Stdout();
  KubeNode::AppendCri(log, {"stdout F static-2"});
  KubeNode::Append(volume + "/app.log", {"static-volume-2"});
  ASSERT_TRUE(Arrived({"static-2", "static-volume-2"})) << daemon->Stderr();
  EXPECT_EQ(node_.api.WatchesOpened("pods"), watches + 1) << "one watch after the outage, one replay";
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  for (const auto& [line, uid] :
       std::vector<std::pair<std::string, std::string>>{{"static-1", "uid-mirror-1"},
                                                        {"static-volume-1", "uid-mirror-1"},
                                                        {"static-2", "uid-mirror-2"},
                                                        {"static-volume-2", "uid-mirror-2"}}) {
    const std::vector<fernwick::testing::HecEvent> events = node_.Events(line);
    ASSERT_EQ(events.size(), 1u) << line;
    EXPECT_EQ(events[0].fields.at("kubernetes_pod_id"), uid) << line;
  }
  EXPECT_EQ(Occurrences(daemon->Stderr(), "claims the config hash"), 0u) << daemon->Stderr();
  EXPECT_EQ(Occurrences(daemon->Stdout(), "closing uid-mirror-1"), 1u) << daemon->Stdout();
}

}  // namespace
}  // namespace fernwick::cmd
