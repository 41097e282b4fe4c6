// A workload that writes its pod as an attacker would, against the real daemon on a Kubernetes node (the
// fake API server, the CRI-O layout): it cannot pass for a static pod, make the daemon start any number of
// readers, or have its lines shipped more than once.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "cmd/kube_node_testing.h"
#include "testing/http_server.h"
#include "testing/occurrences.h"

namespace fernwick::cmd {
namespace {

namespace kube = fernwick::testing::kube;
using fernwick::testing::HecEvent;
using fernwick::testing::Occurrences;
using kube_node::KubeNode;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kHash[] = "0123456789abcdef0123456789abcdef";

// `pod` with `volumes` (JSON members of spec.volumes) in its spec.
std::string WithVolumes(std::string pod, const std::string& volumes) {
  const std::string spec = "\"spec\":{";
  pod.replace(pod.find(spec), spec.size(), spec + "\"volumes\":[" + volumes + "],");
  return pod;
}

// The threads of a running process.
int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

class MonitorKubeIsolationTest : public ::testing::Test {
 protected:
  std::string EmptyDir(const std::string& pod_key, const std::string& volume) {
    return KubeNode::Mkdir(node_.kubelet + "/pods/" + pod_key + "/volumes/kubernetes.io~empty-dir/" + volume);
  }

  KubeNode node_;
};

// Whoever can read the mirror pod of a static pod can copy its config hash, its mirror annotation and its
// Node owner reference, uid and all, into a pod of its own; only the kubelet's own pod log folder of the
// static pod's namespace, name and hash makes a pod the static pod.
TEST_F(MonitorKubeIsolationTest, APodCopyingAMirrorPodReadsNothingOfTheStaticPod) {
  node_.api.Put(kube::Namespace("kube-system"));
  node_.api.Put(kube::Namespace("evil"));
  const std::map<std::string, std::string> mirror_annotations = {{"kubernetes.io/config.hash", kHash},
                                                                 {"kubernetes.io/config.mirror", kHash}};
  const std::vector<kube::Owner> node_owner = {
      {.kind = "Node", .name = "node-1", .uid = "uid-node-1", .api_version = "v1"}};
  kube::PodSpec mirror{.namespace_ = "kube-system", .name = "static-node-1", .uid = "uid-mirror"};
  mirror.annotations = mirror_annotations;
  mirror.annotations["fernwick.dev/volume.data-logs-name"] = "data";
  mirror.owners = node_owner;
  mirror.containers = {{.name = "app", .id = "cri-o://" + std::string(64, 'a')}};
  kube::PodSpec thief{.namespace_ = "evil", .name = "thief", .uid = "uid-thief"};
  thief.annotations = mirror_annotations;
  thief.annotations["fernwick.dev/volume.data-logs-name"] = "data";
  thief.annotations["fernwick.dev/volume.data-logs-index"] = "attacker";
  thief.annotations["fernwick.dev/logs-index"] = "attacker";
  thief.owners = node_owner;
  thief.containers = {{.name = "app", .id = "cri-o://" + std::string(64, 'b')}};
  const std::string volume = R"({"name":"data","emptyDir":{}})";
  node_.api.Put(WithVolumes(kube::Pod(mirror), volume));
  node_.api.Put(WithVolumes(kube::Pod(thief), volume));

  // What the kubelet keeps of each: the static pod's under its hash, the other's under its uid.
  KubeNode::AppendCri(node_.pods + "/kube-system_static-node-1_" + kHash + "/app/0.log",
                      {"stdout F static-log"});
  KubeNode::Append(EmptyDir(kHash, "data") + "/app.log", {"static-volume"});
  KubeNode::AppendCri(node_.pods + "/evil_thief_uid-thief/app/0.log", {"stdout F thief-log"});
  KubeNode::Append(EmptyDir("uid-thief", "data") + "/app.log", {"thief-volume"});

  auto daemon = node_.StartDaemon();
  const std::vector<std::string> all = {"static-log", "static-volume", "thief-log", "thief-volume"};
  ASSERT_TRUE(node_.WaitFor([&] {
    return std::all_of(all.begin(), all.end(), [&](const std::string& m) { return node_.Arrived(m); });
  })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  for (const std::string& message : all) {
    const std::vector<HecEvent> events = node_.Events(message);
    ASSERT_EQ(events.size(), 1u) << message;
    EXPECT_EQ(events[0].index == "attacker", message.starts_with("thief")) << events[0].raw;
  }
  EXPECT_EQ(node_.Events("static-log")[0].fields.at("kubernetes_pod_name"), "static-node-1");
}

TEST_F(MonitorKubeIsolationTest, OneVolumeNamedByManyEntriesShipsEachLineOnce) {
  kube::PodSpec spec{.name = "many", .uid = "uid-many"};
  spec.containers = {{.name = "app", .id = "cri-o://" + std::string(64, 'c')}};
  for (int i = 0; i < 20; i++) {
    const std::string entry = fmt::format("e{:02}", i);
    spec.annotations["fernwick.dev/volume." + entry + "-logs-name"] = "data";
    spec.annotations["fernwick.dev/volume." + entry + "-logs-index"] = "index-" + entry;
  }
  std::vector<std::string> lines;
  for (int i = 0; i < 20; i++) lines.push_back("line-" + std::to_string(i));
  KubeNode::Append(EmptyDir("uid-many", "data") + "/app.log", lines);
  node_.api.Put(WithVolumes(kube::Pod(spec), R"({"name":"data","emptyDir":{}})"));

  auto daemon = node_.StartDaemon();
  ASSERT_TRUE(node_.WaitFor([&] { return node_.Arrived("line-19"); })) << daemon->Stderr();
  KubeNode::Append(EmptyDir("uid-many", "data") + "/app.log", {"line-20"});
  ASSERT_TRUE(node_.WaitFor([&] { return node_.Arrived("line-20"); })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  lines.push_back("line-20");
  std::vector<std::string> got =
      node_.hec.messages([](const HecEvent& e) { return e.sourcetype == "app_logs"; });
  std::sort(got.begin(), got.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(got, ElementsAreArray(lines));
  for (const HecEvent& e : node_.hec.events()) EXPECT_EQ(e.index, "index-e00") << e.raw;
  const std::string log = daemon->Stderr();
  EXPECT_EQ(Occurrences(log,
                        "application log entries of pod many/default that select the same files as an entry "
                        "before them are left out: e01 (read by e00), "),
            1u)
      << log;
}

// One pod naming 300 scrape endpoints and 300 volumes costs no more than the bound of 32 of each.
TEST_F(MonitorKubeIsolationTest, APodWithHundredsOfEntriesCostsNoMoreThanTheBound) {
  fernwick::testing::HttpServer endpoint;
  kube::PodSpec spec{.name = "greedy", .uid = "uid-greedy", .pod_ip = "127.0.0.1", .host_network = true};
  spec.containers = {{.name = "app", .id = "cri-o://" + std::string(64, 'd')}};
  std::string volumes;
  for (int i = 0; i < 300; i++) {
    const std::string n = fmt::format("{:03}", i);
    endpoint.Answer("/m" + n, fernwick::testing::HttpAnswer::Text(200, "m 1\n"));
    spec.annotations["fernwick.dev/prometheus.p" + n + "-port"] = std::to_string(endpoint.port());
    spec.annotations["fernwick.dev/prometheus.p" + n + "-path"] = "/m" + n;
    spec.annotations["fernwick.dev/prometheus.p" + n + "-interval"] = "200ms";
    spec.annotations["fernwick.dev/volume.v" + n + "-logs-name"] = "v" + n;
    volumes += (i == 0 ? "" : ",") + fmt::format(R"({{"name":"v{}","emptyDir":{{}}}})", n);
    KubeNode::Append(EmptyDir("uid-greedy", "v" + n) + "/app.log", {"volume-" + n});
  }
  kube::PodSpec quiet{.name = "quiet", .uid = "uid-quiet"};
  quiet.containers = {{.name = "app", .id = "cri-o://" + std::string(64, 'e')}};
  KubeNode::AppendCri(node_.pods + "/default_quiet_uid-quiet/app/0.log", {"stdout F quiet"});
  node_.api.Put(kube::Pod(quiet));

  auto daemon = node_.StartDaemon("", "[input.prometheus_auto]\ndisabled = false\n");
  ASSERT_TRUE(node_.WaitFor([&] { return node_.Arrived("quiet"); })) << daemon->Stderr();
  const int before = ThreadsOf(daemon->pid());
  node_.api.Put(WithVolumes(kube::Pod(spec), volumes));
  const auto scraped = [&] {
    std::map<std::string, int> times;  // by path
    for (const auto& r : endpoint.requests()) times[r.path]++;
    return times;
  };
  const auto volume_lines = [&] {
    return node_.hec.messages([](const HecEvent& e) { return e.sourcetype == "app_logs"; });
  };
  ASSERT_TRUE(node_.WaitFor([&] { return scraped().size() >= 32 && volume_lines().size() >= 32; }))
      << daemon->Stderr();
  // Scrapes and walks that would come on top have had their time: every entry read has been scraped twice
  // more, and every volume read walked twice more, each walk finding a file of its own.
  ASSERT_TRUE(node_.WaitFor([&] {
    const std::map<std::string, int> times = scraped();
    return times.size() >= 32 &&
           std::all_of(times.begin(), times.end(), [](const auto& t) { return t.second >= 3; });
  })) << daemon->Stderr();
  for (const std::string round : {"later", "last"}) {
    for (int i = 0; i < 32; i++) {
      KubeNode::Append(EmptyDir("uid-greedy", fmt::format("v{:03}", i)) + "/" + round + ".log", {round});
    }
    ASSERT_TRUE(node_.WaitFor([&] {
      const std::vector<std::string> lines = volume_lines();
      return std::count(lines.begin(), lines.end(), round) >= 32;
    })) << daemon->Stderr();
  }
  const int after = ThreadsOf(daemon->pid());
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  std::set<std::string> want_paths;
  std::vector<std::string> want_lines;
  for (int i = 0; i < 32; i++) {
    want_paths.insert(fmt::format("/m{:03}", i));
    want_lines.push_back(fmt::format("volume-{:03}", i));
  }
  std::set<std::string> got_paths;
  for (const auto& [path, times] : scraped()) got_paths.insert(path);
  EXPECT_EQ(got_paths, want_paths);
  want_lines.insert(want_lines.end(), 32, "later");
  want_lines.insert(want_lines.end(), 32, "last");
  std::vector<std::string> got = volume_lines();
  std::sort(got.begin(), got.end());
  std::sort(want_lines.begin(), want_lines.end());
  EXPECT_THAT(got, ElementsAreArray(want_lines));
  // Each scrape entry and each volume costs a few threads: 64 readers, not 600.
  RecordProperty("threads_added", after - before);
  EXPECT_LE(after - before, 2 * 64) << before << " threads before, " << after << " after";
  const std::string log = daemon->Stderr();
  EXPECT_EQ(Occurrences(log,
                        "pod greedy/default names 300 prometheus entries, more than 32; 268 of them, from "
                        "p032 on, are not read"),
            1u)
      << log;
  EXPECT_EQ(Occurrences(log,
                        "pod greedy/default names 300 application log entries, more than 32; 268 of them, "
                        "from v032 on, are not read"),
            1u);
}

// A restarted container writes a new log, <restarts>.log, beside the earlier ones: each is read by the
// pipeline of its own start, and no line twice, whether the pod shows the container ended in between or
// not.
TEST_F(MonitorKubeIsolationTest, AContainerRestartedTenTimesShipsEveryLineOnce) {
  kube::PodSpec spec{.name = "crashy", .uid = "uid-crashy"};
  const std::string dir = node_.pods + "/default_crashy_uid-crashy/app";
  const auto id = [](int run) { return fmt::format("cri-o://{:064x}", 0x100 + run); };
  const auto pod = [&](int run, bool running) {
    spec.containers = {{.name = "app", .id = id(run), .running = running}};
    std::string text = kube::Pod(spec);
    const std::string count = "\"restartCount\":0";
    text.replace(text.find(count), count.size(), "\"restartCount\":" + std::to_string(run));
    return text;
  };
  std::vector<std::string> want;
  const auto write = [&](int run, const std::string& what) {
    const std::string line = fmt::format("run-{}-{}", run, what);
    KubeNode::AppendCri(dir + "/" + std::to_string(run) + ".log", {"stdout F " + line});
    want.push_back(line);
  };
  write(0, "first");
  node_.api.Put(pod(0, true));
  auto daemon = node_.StartDaemon();
  ASSERT_TRUE(node_.WaitFor([&] { return node_.Arrived("run-0-first"); })) << daemon->Stderr();

  for (int run = 1; run <= 10; run++) {
    // The container's last words, then its next start writes before the pod record tells of it.
    write(run - 1, "last");
    if (run % 2 == 0) node_.api.Put(pod(run - 1, false));
    write(run, "first");
    node_.api.Put(pod(run, true));
    ASSERT_TRUE(node_.WaitFor([&] { return node_.Arrived(fmt::format("run-{}-first", run)); }))
        << daemon->Stderr();
    write(run, "second");
  }
  ASSERT_TRUE(node_.WaitFor([&] {
    return std::all_of(want.begin(), want.end(), [&](const std::string& l) { return node_.Arrived(l); });
  })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  std::vector<std::string> got =
      node_.hec.messages([](const HecEvent& e) { return e.sourcetype == "kube_logs"; });
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_THAT(got, ElementsAreArray(want));
}

}  // namespace
}  // namespace fernwick::cmd
