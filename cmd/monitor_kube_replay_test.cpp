// How the real daemon (monitor -environment kubernetes) tells which pods of its node are gone when the pod
// watch's replay always skips a record: the fake API server keeps a pod whose record is over the size limit,
// and another that turns undecodable, while a third is deleted during an outage of the server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_crio.h"
#include "testing/fake_hec.h"
#include "testing/fake_kube_api.h"
#include "testing/occurrences.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

namespace fs = std::filesystem;
namespace kube = fernwick::testing::kube;
using fernwick::testing::Occurrences;
using fernwick::testing::Process;
using namespace std::chrono_literals;

class MonitorKubeReplayTest : public ::testing::Test {
 protected:
  MonitorKubeReplayTest() : api_(Dir("kube")), crio_(dir_.Path("crio.sock")) {
    api_.Put(kube::Node("node-1"));
    api_.Put(kube::Namespace("default"));
  }

  std::string Dir(const std::string& name) {
    fs::create_directories(dir_.Path(name));
    return dir_.Path(name);
  }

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
    const std::string dir = pods_ + "/default_" + pod.name + "_" + pod.uid + "/app";
    fs::create_directories(dir);
    std::ofstream(dir + "/0.log", std::ios::app) << "2024-05-01T10:00:00.000000001Z stdout F " << line << "\n";
  }

  std::unique_ptr<Process> Start() {
    const std::string conf = dir_.Path("fernwick.conf");
    std::ofstream(conf, std::ios::trunc) << "[general]\n"
                                         << "dataPath = " << Dir("data") << "\n"
                                         << "logLevel = info\n"
                                         << "defaultOutput = splunk\n"
                                         << "[general.kubernetes]\n"
                                         << "nodeName = node-1\n"
                                         << "tokenPath = " << api_.token_file() << "\n"
                                         << "certPath = " << api_.ca_file() << "\n"
                                         << "timeout = 20s\n"
                                         << "volumesRootDir = " << Dir("kubelet") << "\n"
                                         << "[general.cri-o]\n"
                                         << "url = " << crio_.url() << "\n"
                                         << "[output.splunk]\n"
                                         << "url = " << hec_.event_url() << "\n"
                                         << "token = " << testing::kHecToken << "\n"
                                         << "frequency = 50ms\n"
                                         << "[input.files]\n"
                                         << "path = " << Dir("containers") << "\n"
                                         << "criOPath = " << pods_ << "\n"
                                         << "pollingInterval = 20ms\n"
                                         << "walkingInterval = 1s\n"
                                         << "type = kube_logs\n";
    auto daemon = std::make_unique<Process>(
        std::vector<std::string>{FERNWICK_BINARY, "monitor", "-conf", conf, "-environment", "kubernetes"},
        std::map<std::string, std::string>{{"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
                                           {"KUBERNETES_SERVICE_PORT", std::to_string(api_.server().port())}},
        Dir("run"));
    daemon_ = daemon.get();
    return daemon;
  }

  bool Arrived(const std::vector<std::string>& lines, std::chrono::seconds limit = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && daemon_->running()) {
      std::vector<std::string> got = hec_.messages([](const testing::HecEvent&) { return true; });
      if (std::all_of(lines.begin(), lines.end(),
                      [&](const std::string& l) { return std::find(got.begin(), got.end(), l) != got.end(); })) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool Until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline || !daemon_->running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  testing::TempDir dir_;
  testing::FakeHec hec_{{.token = testing::kHecToken}};
  testing::FakeKubeApi api_;
  testing::FakeCrio crio_;
  const std::string pods_ = Dir("pods");
  Process* daemon_ = nullptr;
};

TEST_F(MonitorKubeReplayTest, APodDeletedDuringAnOutageIsClosedThoughEveryReplaySkipsARecord) {
  // "stays" and "bent" live throughout, "gone" is deleted while the server is down, and "big" is over the
  // 16 MiB a record may have in every replay (its first bytes name it).
  const kube::PodSpec stays = PodOf("stays", 1), bent = PodOf("bent", 2), gone = PodOf("gone", 3);
  for (const kube::PodSpec& pod : {stays, bent, gone}) {
    Log(pod, pod.name + "-1");
    api_.Put(kube::Pod(pod));
  }
  kube::PodSpec big = PodOf("big", 4);
  big.containers[0].image = "PLACE";
  std::string big_pod = kube::Pod(big);
  big_pod.replace(big_pod.find("PLACE"), 5, std::string(17 << 20, 'x'));
  api_.Put(big_pod);
  auto daemon = Start();
  ASSERT_TRUE(Arrived({"stays-1", "bent-1", "gone-1"})) << daemon->Stderr();

  // "bent" changes into a record that does not decode (a start time that is no time): skipped from now on.
  std::string bent_pod = kube::Pod(bent);
  bent_pod.replace(bent_pod.find("2024-05-01T10:00:05Z"), 20, "not a time");
  api_.Put(bent_pod);
  ASSERT_TRUE(daemon->WaitForOutput("skipping a watch record of v1/pod: Pod default/bent", 60s)) << daemon->Stderr();

  // A 4 s outage: the server answers 503 to everything, and "gone" is deleted meanwhile.
  const size_t watches = api_.WatchesOpened("pods");
  const auto outage = std::chrono::steady_clock::now();
  api_.FailNext(503, 1000000, "/api");
  api_.EndWatches();
  ASSERT_TRUE(api_.Delete("v1", "Pod", "default", "gone"));
  const size_t asked = api_.RequestsTo("/api/v1/pods").size();
  ASSERT_TRUE(Until([&] { return api_.RequestsTo("/api/v1/pods").size() > asked; })) << daemon->Stderr();
  std::this_thread::sleep_until(outage + 4s);
  api_.ClearFaults();

  // The server is back: its first watch replays every pod, "gone" no more, and the server ends it. The
  // pod is closed at the next one.
  ASSERT_TRUE(Until([&] { return api_.WatchesOpened("pods") > watches && api_.OpenWatches("pods") > 0; }))
      << daemon->Stderr();
  api_.EndWatches();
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
  EXPECT_GE(Occurrences(daemon->Stderr(), "skipping a watch record of v1/pod: Pod default/big (uid uid-big)"), 1u)
      << daemon->Stderr();
}

}  // namespace
}  // namespace fernwick::cmd
