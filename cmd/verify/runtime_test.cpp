// The Kubernetes, Docker and CRI-O sections of the verify report: the fake API server and CRI-O daemon over
// loopback and a Unix socket, and cgroup trees, Docker root folders and log folders made as folders.
#include <gmock/gmock.h>

#include <string>

#include "cmd/verify/report_testing.h"
#include "core/strings.h"
#include "testing/fake_crio.h"
#include "testing/fake_docker_engine.h"
#include "testing/fake_kube_api.h"
#include "testing/net.h"

namespace fernwick::cmd::verify {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kID1 = std::string(63, 'a') + "1";
const std::string kID2 = std::string(63, 'b') + "2";

class KubernetesTest : public VerifyFixture {
 protected:
  KubernetesTest() : api_(dir_.path()) {}

  // The node as the API server reports it, running the given container runtime.
  void PutNode(const std::string& name, const std::string& runtime) {
    std::string node = fernwick::testing::kube::Node(name);
    const std::string docker = "docker://20.10.24";
    node.replace(node.find(docker), docker.size(), runtime);
    api_.Put(node);
  }

  std::string General(const std::string& extra = "") {
    return "[general.kubernetes]\ntokenPath = " + api_.token_file() + "\ncertPath = " + api_.ca_file() +
           "\ntimeout = 10s\n" + extra;
  }

  fernwick::testing::FakeKubeApi api_;
  ScopedEnv host_{"KUBERNETES_SERVICE_HOST", "127.0.0.1"};
  ScopedEnv port_{"KUBERNETES_SERVICE_PORT", nullptr};
  ScopedEnv node_{"KUBERNETES_NODENAME", nullptr};
};

TEST_F(KubernetesTest, ReadsTheNodeAndNamesItsRuntime) {
  const std::string port = std::to_string(api_.server().port());
  ScopedEnv service_port("KUBERNETES_SERVICE_PORT", port.c_str());
  struct Case {
    std::string runtime;
    std::string lines;
  };
  const Case cases[] = {
      {"Docker://18.9.7", "  + api: OK\n  + runtime: OK\n    docker\n"},
      {"cri-o://1.28.1", "  + api: OK\n  + runtime: OK\n    cri-o\n"},
      {"containerd://1.2.10", "  + api: OK\n  x runtime: FAILED\n    unsupported runtime containerd://1.2.10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    PutNode("node-7", c.runtime);
    Load(General("nodeName = node-7\n"), "kubernetes");
    verifyReport& report = Report();
    EXPECT_EQ(report.verifyKubernetesConfiguration(), core::AsciiLower(c.runtime));
    EXPECT_EQ(report.text(), " \n  Kubernetes configuration:\n" + c.lines);
  }
  const fernwick::testing::HttpRequest last = api_.requests().back();
  EXPECT_EQ(last.path, "/api/v1/nodes/node-7");
  EXPECT_EQ(last.headers.Get("User-Agent"), "fernwick-test/1.0");

  // Without a node name of its own the section reads the node of KUBERNETES_NODENAME.
  PutNode("node-env", "cri-o://1.28.1");
  ScopedEnv node("KUBERNETES_NODENAME", "node-env");
  Load(General(), "openshift");
  EXPECT_EQ(Report().verifyKubernetesConfiguration(), "cri-o://1.28.1");
  EXPECT_EQ(api_.requests().back().path, "/api/v1/nodes/node-env");
}

TEST_F(KubernetesTest, ApiFailuresLeaveTheRuntimeUnknown) {
  const std::string port = std::to_string(api_.server().port());
  const std::string missing = " \n  Kubernetes configuration:\n  x api: FAILED\n    cannot get Kubernetes API url from "
                              "environment variables KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT\n";
  const std::string unknown = "  x runtime: FAILED\n    unsupported runtime \n";
  PutNode("node-1", "docker://20.10.24");

  Load(General("nodeName = node-1\n"), "kubernetes");
  EXPECT_EQ(Report().verifyKubernetesConfiguration(), "");
  EXPECT_EQ(report_->text(), missing + unknown);

  ScopedEnv service_port("KUBERNETES_SERVICE_PORT", port.c_str());
  Load(General(), "kubernetes");
  EXPECT_EQ(Report().verifyKubernetesConfiguration(), "");
  EXPECT_EQ(report_->text(), " \n  Kubernetes configuration:\n  x api: FAILED\n    node name is empty\n" + unknown);

  Load("[general.kubernetes]\nnodeName = node-1\ntokenPath = " + dir_.Path("no-token") + "\n", "kubernetes");
  EXPECT_EQ(Report().verifyKubernetesConfiguration(), "");
  EXPECT_THAT(report_->text(), StartsWith(" \n  Kubernetes configuration:\n  x api: FAILED\n    failed to create kube "
                                          "api client (err = "));
  EXPECT_THAT(report_->text(), HasSubstr(dir_.Path("no-token")));

  // The token the server does not take.
  api_.SetToken("another-token", false);
  Load(General("nodeName = node-1\n"), "kubernetes");
  EXPECT_EQ(Report().verifyKubernetesConfiguration(), "");
  EXPECT_THAT(report_->text(),
              StartsWith(" \n  Kubernetes configuration:\n  x api: FAILED\n    failed to connect (err = "));
  EXPECT_THAT(report_->text(), HasSubstr(unknown));
}

TEST_F(KubernetesTest, AnIPv6ServiceHostIsWrittenInBrackets) {
  // Nothing listens there: the error names the URL the client was built with.
  ScopedEnv host("KUBERNETES_SERVICE_HOST", "::1");
  ScopedEnv port("KUBERNETES_SERVICE_PORT", "1");
  Load(General("nodeName = node-1\ntimeout = 5s\n"), "kubernetes");
  Report().verifyKubernetesAPI();
  EXPECT_THAT(report_->text(), HasSubstr("https://[::1]:1/api/v1/nodes/node-1"));
}

TEST_F(KubernetesTest, SectionIsWrittenOnlyOnKubernetesNodes) {
  Load(General(), "docker");
  EXPECT_EQ(Report().verifyKubernetesConfiguration(), "");
  Load("", "kubernetes");
  EXPECT_EQ(Report().verifyKubernetesConfiguration(), "");
  EXPECT_EQ(report_->text(), "");
}

class CgroupTest : public VerifyFixture {};

TEST_F(CgroupTest, KubernetesCountsPodsAndContainersItsFiltersFind) {
  Mkdir("cgroup/cpu/kubepods/burstable/podaaa/" + kID1);
  Mkdir("cgroup/cpu/kubepods/besteffort/podbbb/" + kID2);
  // A pod cgroup below a pod cgroup counts as well.
  Mkdir("cgroup/cpu/kubepods/podccc/podddd");
  Mkdir("cgroup/cpu/system.slice/cron.service");
  const std::string stats = "[input.system_stats]\ndisabled.cgroup = false\nstatsInterval = 1s\npathCgroups = " +
                            dir_.Path("cgroup") + "\n";
  auto kube = [](const std::string& pods, const std::string& containers) {
    return "[general.kubernetes]\npodsCgroupFilter = " + pods + "\ncontainersCgroupFilter = " + containers + "\n";
  };
  auto run = [&] {
    verifyReport& report = Report();
    report.verifyKubernetesPodCgroups();
    report.verifyKubernetesContainerCgroups();
    return report.text();
  };

  Load(stats + kube("^/kubepods/.*pod[a-z]+$", "pod[a-z]+/[0-9a-f]{64}$"), "kubernetes");
  EXPECT_EQ(run(), "  + pod cgroup: OK\n    pods = 4\n  + container cgroup: OK\n    containers = 2\n");

  Load(stats + kube("^/nothing$", "^x"), "kubernetes");
  EXPECT_EQ(run(), "  x pod cgroup: FAILED\n    pods = 0 (with cgroup filter = ^/nothing$)\n"
                   "  x container cgroup: FAILED\n    containers = 0 (with cgroup filter = ^x)\n");

  // No filter recognises nothing.
  Load(stats + "[general.kubernetes]\n", "kubernetes");
  EXPECT_EQ(run(), "  x pod cgroup: FAILED\n    pods = 0 (with cgroup filter = )\n"
                   "  x container cgroup: FAILED\n    containers = 0 (with cgroup filter = )\n");

  const std::string gone = dir_.Path("gone") + "/cpu";
  Load("[input.system_stats]\ndisabled.cgroup = false\nstatsInterval = 1s\npathCgroups = " + dir_.Path("gone") + "\n" +
           kube("pod", "pod"),
       "kubernetes");
  EXPECT_EQ(run(), "  x pod cgroup: FAILED\n    failed to read " + gone + " (error = open " + gone +
                       ": No such file or directory)\n  x container cgroup: FAILED\n    failed to read " + gone +
                       " (error = open " + gone + ": No such file or directory)\n");

  // Only the cgroup switch of the system statistics gates the walk.
  Load("[input.system_stats]\ndisabled.cgroup = true\ndisabled.host = false\nstatsInterval = 1s\n" + kube("pod", "pod"),
       "kubernetes");
  EXPECT_EQ(run(), "");
}

TEST_F(CgroupTest, DockerCountsContainersOrStepsAsideForAnOrchestrator) {
  Mkdir("cgroup/cpu/docker/" + kID1);
  Mkdir("cgroup/cpu/docker/" + kID2);
  Mkdir("cgroup/cpu/user.slice");
  Mkdir("empty/cpu/user.slice");
  auto load = [&](const std::string& cgroups, const std::string& switches) {
    Load("[general.docker]\ncontainersCgroupFilter = ^/docker/[0-9a-f]{64}$\n[input.system_stats]\n" + switches +
         "statsInterval = 1s\npathCgroups = " + dir_.Path(cgroups) + "\n");
  };
  struct Case {
    std::string cgroups;
    std::string switches;
    std::string runtime;
    std::string lines;
  };
  const Case cases[] = {
      {"cgroup", "disabled.host = false\n", "", "  + cgroup: OK\n    containers = 2\n"},
      {"empty", "disabled.host = false\n", "docker://20.10.24", "  - cgroup: IGNORED\n    orchestration framework is in use\n"},
      {"empty", "disabled.host = false\n", "",
       "  x cgroup: FAILED\n    containers = 0 (with cgroup filter = ^/docker/[0-9a-f]{64}$)\n"},
      // The host switch gates it, whatever the cgroup switch says.
      {"cgroup", "disabled.host = true\ndisabled.cgroup = false\n", "", ""},
      {"cgroup", "disabled.cgroup = false\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cgroups + " " + c.switches + " " + c.runtime);
    load(c.cgroups, c.switches);
    verifyReport& report = Report();
    report.verifyDockerCgroup(c.runtime);
    EXPECT_EQ(report.text(), c.lines);
  }
}

class DockerFoldersTest : public VerifyFixture {
 protected:
  // A container folder of the id; with its json-file log unless told otherwise.
  void Container(const std::string& folder, const std::string& id, bool log = true) {
    Mkdir(folder + "/" + id);
    if (log) Write(folder + "/" + id + "/" + id + "-json.log", "{}\n");
  }

  std::string PathLines() {
    Load("[general.docker]\ndockerRootFolder = " + dir_.Path("root") + "\n[input.files]\npath = " +
         dir_.Path("root/containers") + "\npollingInterval = 1s\nwalkingInterval = 1s\n");
    verifyReport& report = Report();
    ::testing::internal::CaptureStderr();
    report.verifyDockerPath();
    report.verifyDockerContainerFiles();
    warnings_ = ::testing::internal::GetCapturedStderr();
    return report.text();
  }

  std::string warnings_;
};

TEST_F(DockerFoldersTest, RootAndLogFoldersNeedContainersWithJsonLogs) {
  const std::string root = dir_.Path("root");
  const std::string containers = root + "/containers";
  EXPECT_EQ(PathLines(), "  x path: FAILED\n    cannot access " + root + ", err = open " + root +
                             ": No such file or directory\n  x files: FAILED\n    cannot access " + containers +
                             ", err = open " + containers + ": No such file or directory\n");

  Mkdir("root");
  EXPECT_EQ(PathLines(), "  x path: FAILED\n    folder empty " + root + "\n  x files: FAILED\n    cannot access " +
                             containers + ", err = open " + containers + ": No such file or directory\n");

  Mkdir("root/image");
  EXPECT_THAT(PathLines(), StartsWith("  x path: FAILED\n    cannot access " + root + "/containers, err = open " +
                                      containers + ": No such file or directory\n"));

  Mkdir("root/containers");
  EXPECT_EQ(PathLines(), "  x path: FAILED\n    folder empty " + root + "/containers\n  x files: FAILED\n    folder empty " +
                             containers + "\n");

  // Another logging driver: container folders without json-file logs; a folder that is no container's and
  // a link to a container folder do not count either.
  Container("root/containers", kID1, false);
  Mkdir("root/containers/not-a-container");
  Container("elsewhere", kID2);
  std::filesystem::create_directory_symlink(dir_.Path("elsewhere/" + kID2), containers + "/" + kID2);
  EXPECT_EQ(PathLines(), "  x path: FAILED\n    no container logs under " + root + "\n  x files: FAILED\n    no container "
                                                                                       "logs under " +
                             containers + "\n");
  EXPECT_THAT(warnings_, HasSubstr("docker container log file does not exist " + containers + "/" + kID1 + "/" + kID1 +
                                   "-json.log (verify that JSON logging driver is used by default)"));
  EXPECT_THAT(warnings_, HasSubstr("could not find container logs under " + root + "/containers"));

  Container("root/containers", kID1);
  EXPECT_EQ(PathLines(), "  + path: OK\n  + files: OK\n");
}

TEST_F(DockerFoldersTest, SectionFollowsTheRuntimeAndTheSocket) {
  Load("[general.docker]\nurl = unix://" + dir_.Path("docker.sock") + "\ndockerRootFolder = " + dir_.Path("root") + "\n");
  verifyReport& ignored = Report();
  ignored.verifyDockerConfiguration("cri-o://1.28.1");
  EXPECT_EQ(ignored.text(), " \n  Docker configuration:\n  - ignored: OK\n    kubernetes uses other container runtime\n");

  // A socket file that is not there: no request is made.
  verifyReport& missing = Report();
  missing.verifyDockerClient();
  EXPECT_EQ(missing.text(), "  x connect: FAILED\n    url = unix://" + dir_.Path("docker.sock") + ", err = stat " +
                                dir_.Path("docker.sock") + ": No such file or directory\n");

  Load("[general.docker]\nurl =\n");
  verifyReport& empty = Report();
  empty.verifyDockerClient();
  EXPECT_EQ(empty.text(), "  x connect: N/A (empty URL)\n");
  EXPECT_EQ(empty.failures(), 0);

  Load("");
  Report().verifyDockerConfiguration("");
  EXPECT_EQ(report_->text(), "");
}

TEST_F(DockerFoldersTest, ConnectListsTheEnginesContainers) {
  // An engine that refuses versions below 1.24, as Engine 25 and later do.
  fernwick::testing::FakeDockerEngine engine(dir_.Path("docker.sock"), {.api_version = "1.44", .min_api_version = "1.24"});
  engine.PutContainer(kID1, fernwick::testing::FakeDockerEngine::InspectRecord({.id = kID1, .name = "web"}));
  engine.PutContainer(kID2, fernwick::testing::FakeDockerEngine::InspectRecord({.id = kID2, .name = "db"}));
  auto connect = [&](const std::string& settings) {
    Load("[general.docker]\nurl = " + engine.url() + "\ntimeout = 10s\n" + settings);
    verifyReport& report = Report();
    report.verifyDockerClient();
    return report.text();
  };

  // Without a configured version the check speaks the one the engine names, as the daemon does.
  EXPECT_EQ(connect(""), "  + connect: OK\n    containers = 2\n");
  const std::string refused = connect("apiVersion = v1.21\n");
  EXPECT_THAT(refused, StartsWith("  x connect: FAILED\n    url = " + engine.url() + ", err = "));
  EXPECT_THAT(refused, HasSubstr("1.21"));

  engine.SetListing("not a listing");
  EXPECT_THAT(connect(""), StartsWith("  x connect: FAILED\n    url = " + engine.url() + ", err = "));
}

TEST_F(DockerFoldersTest, ConnectFailuresShowTheUrlWithoutCredentials) {
  std::unique_ptr<fernwick::testing::Listener> closed = fernwick::testing::Listener::Refusing();
  const std::string port = std::to_string(closed->port());
  struct Case {
    std::string url;
    std::string lines;  // the start of the report's lines
    std::string log;
  };
  const std::vector<Case> cases = {
      // Refused while asking the engine for its version; neither line names the user or the password.
      {"http://admin:s3cr3t@127.0.0.1:" + port,
       "  x connect: FAILED\n    url = http://127.0.0.1:" + port + ", err = Get \"http://127.0.0.1:" + port +
           "/version\": Failed to connect to 127.0.0.1 port " + port,
       "failed to get containers. Get \"http://127.0.0.1:" + port + "/version\": "},
      // A URL that does not parse: the client is never built.
      {"http://admin:s3cr3t@[::1",
       "  x connect: FAILED\n    url = http://[::1, err = parse \"http://[::1\": missing ']' in host\n",
       "cannot construct docker client. parse \"http://[::1\": missing ']' in host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Load("[general.docker]\nurl = " + c.url + "\ntimeout = 10s\n");
    verifyReport& report = Report();
    ::testing::internal::CaptureStderr();
    report.verifyDockerClient();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(report.text(), StartsWith(c.lines));
    EXPECT_THAT(errors, HasSubstr(c.log));
    EXPECT_EQ(report.failures(), 1);
    EXPECT_EQ(report.text().find("s3cr3t"), std::string::npos) << report.text();
    EXPECT_EQ(errors.find("s3cr3t"), std::string::npos) << errors;
  }
}

class CrioTest : public VerifyFixture {};

TEST_F(CrioTest, ApiAndLogFolderOnKubernetesNodes) {
  fernwick::testing::FakeCrio crio(dir_.Path("crio.sock"));
  Write("pods/default_web-1_uid/app/0.log");
  Write("restarted/default_web-2_uid/app/1.log");
  auto load = [&](const std::string& url, const std::string& logs, const std::string& environment = "kubernetes") {
    Load("[general.cri-o]\nurl = " + url + "\ntimeout = 10s\n[input.files]\ndisabled = true\ncriOPath = " +
             dir_.Path(logs) + "\n",
         environment);
    Report().verifyCRIOConfiguration("");
    return report_->text();
  };
  const std::string head = " \n  CRI-O configuration:\n";
  const std::string safe = "    if you are using docker runtime, safe to ignore\n";

  EXPECT_EQ(load(crio.url(), "pods"), head + "  + api: OK\n  + files: OK\n");
  EXPECT_EQ(crio.server().requests().back().path, "/info");

  // Logs only numbered above 0, after restarts.
  EXPECT_EQ(load("", "restarted"),
            head + "  x files: FAILED\n    could not find CRI-O logs under " + dir_.Path("restarted") + "\n" + safe);

  const std::string down = load("unix://" + dir_.Path("gone.sock"), "pods");
  EXPECT_THAT(down, StartsWith(head + "  x api: FAILED\n    could not connect (err = "));
  EXPECT_THAT(down, HasSubstr(")\n" + safe + "  + files: OK\n"));

  EXPECT_EQ(load(crio.url(), "pods", "docker"), "");

  Load("[general.cri-o]\nurl = " + crio.url() + "\n", "kubernetes");
  Report().verifyCRIOConfiguration("docker://20.10.24");
  EXPECT_EQ(report_->text(), head + "  - ignored: OK\n    kubernetes uses other container runtime\n");
}

}  // namespace
}  // namespace fernwick::cmd::verify
