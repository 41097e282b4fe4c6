// KubeNode: a Kubernetes node for end-to-end tests of the real daemon (monitor -environment kubernetes): the
// fake API server over TLS holding node-1 and its namespaces, the fake CRI-O, the kubelet's folders (pod
// logs in the CRI-O layout, pod volumes, a host root for host paths) and a collector over TLS that
// acknowledges every batch.
//
//   KubeNode node;
//   node.api.Put(testing::kube::Pod(spec));
//   KubeNode::AppendCri(node.pods + "/default_web-1_uid-web-1/app/0.log", {"stdout F one"});
//   std::unique_ptr<testing::Process> daemon = node.StartDaemon();
//   ASSERT_TRUE(node.WaitFor([&] { return node.Arrived("one"); })) << daemon->Stderr();
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_crio.h"
#include "testing/fake_hec.h"
#include "testing/fake_kube_api.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace fernwick::cmd::kube_node {

class KubeNode {
 public:
  KubeNode()
      : ca_(Mkdir(dir.Path("hec-ca"))),
        hec({.token = testing::kHecToken, .ack = true, .server = {.tls = ca_.IssueServer("hec")}}),
        api(Mkdir(dir.Path("kube"))),
        crio(dir.Path("crio.sock")) {
    api.Put(testing::kube::Node("node-1"));
    api.Put(testing::kube::Namespace("default"));
  }

  static std::string Mkdir(const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
  }

  static void Append(const std::string& path, const std::vector<std::string>& lines) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::app);
    for (const std::string& l : lines) out << l << "\n";
  }

  // CRI lines: "<stream> <P|F> <text>" each.
  static void AppendCri(const std::string& path, const std::vector<std::string>& lines) {
    std::vector<std::string> stamped;
    for (const std::string& l : lines) stamped.push_back("2024-05-01T10:00:00.000000001Z " + l);
    Append(path, stamped);
  }

  // The daemon on this node; `general` adds keys to the general section, `more_sections` sections at the end.
  std::unique_ptr<testing::Process> StartDaemon(const std::string& general = "",
                                                const std::string& more_sections = "") {
    std::ofstream(conf_, std::ios::trunc) << "[general]\n"
                                          << "dataPath = " << Mkdir(dir.Path("data")) << "\n"
                                          << "logLevel = info\n"
                                          << "defaultOutput = splunk\n"
                                          << general << "[general.kubernetes]\n"
                                          << "nodeName = node-1\n"
                                          << "tokenPath = " << api.token_file() << "\n"
                                          << "certPath = " << api.ca_file() << "\n"
                                          << "timeout = " << kube_timeout << "\n"
                                          << "volumesRootDir = " << kubelet << "\n"
                                          << kube_settings << "[general.cri-o]\n"
                                          << "url = " << crio.url() << "\n"
                                          << crio_settings
                                          << "[output.splunk]\n"
                                          << "url = " << hec.event_url() << "\n"
                                          << "ackUrl = " << hec.ack_url() << "\n"
                                          << "ackEnabled = true\n"
                                          << "caPath = " << ca_.ca_file() << "\n"
                                          << "token = " << testing::kHecToken << "\n"
                                          << "frequency = 50ms\n"
                                          << "[input.files]\n"
                                          << "path = " << containers << "\n"
                                          << "criOPath = " << pods << "\n"
                                          << "pollingInterval = 20ms\n"
                                          << "walkingInterval = 1s\n"
                                          << files_settings << "type = kube_logs\n"
                                          << "[input.app_logs]\n"
                                          << "root = " << rootfs << "\n"
                                          << "glob = *.log\n"
                                          << "pollingInterval = 20ms\n"
                                          << "walkingInterval = 100ms\n"
                                          << "type = app_logs\n"
                                          << more_sections;
    std::map<std::string, std::string> environment = env;
    environment["KUBERNETES_SERVICE_HOST"] = "127.0.0.1";
    environment["KUBERNETES_SERVICE_PORT"] = std::to_string(api.server().port());
    auto daemon = std::make_unique<testing::Process>(
        std::vector<std::string>{FERNWICK_BINARY, "monitor", "-conf", conf_, "-environment", "kubernetes"},
        environment, Mkdir(dir.Path("run")));
    daemon_ = daemon.get();
    return daemon;
  }

  // Polls `done` until it holds (true), or the limit passes or the daemon ends (false).
  bool WaitFor(const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(120)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline || (daemon_ != nullptr && !daemon_->running()))
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::vector<testing::HecEvent> Events(const std::string& message) const {
    return hec.events([&](const testing::HecEvent& e) { return e.event == message; });
  }
  bool Arrived(const std::string& message) const { return !Events(message).empty(); }

  testing::TempDir dir;

 private:
  testing::TestCA ca_;

 public:
  testing::FakeHec hec;
  testing::FakeKubeApi api;
  testing::FakeCrio crio;
  const std::string pods = Mkdir(dir.Path("var/log/pods"));             // the CRI-O pod logs
  const std::string kubelet = Mkdir(dir.Path("kubelet"));               // volumesRootDir
  const std::string rootfs = Mkdir(dir.Path("rootfs"));                 // the host's root, for host paths
  const std::string containers = Mkdir(dir.Path("docker/containers"));  // the Docker engine's logs
  // What the next StartDaemon writes besides: the timeout of each request to the API server, more keys of
  // [general.kubernetes], [general.cri-o] and [input.files], and more of the daemon's environment.
  std::string kube_timeout = "20s";
  std::string kube_settings;
  std::string crio_settings;
  std::string files_settings;
  std::map<std::string, std::string> env;

 private:
  const std::string conf_ = dir.Path("fernwick.conf");
  testing::Process* daemon_ = nullptr;
};

}  // namespace fernwick::cmd::kube_node
