// What the real daemon says at start-up about settings that would otherwise leave it silent: the Docker
// client it chose and why, sections it reads and never runs, and a cgroup tree it cannot read. Each line
// comes once, however long the daemon runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/fake_docker_engine.h"
#include "testing/fake_hec.h"
#include "testing/fake_kube_api.h"
#include "testing/occurrences.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

namespace fs = std::filesystem;
using fernwick::testing::Occurrences;
using fernwick::testing::Process;
using namespace std::chrono_literals;

// Counted in the daemon's output as a literal substring, so a change of the daemon's wording has
// to be made here as well.
constexpr char kCgroupV2Only[] = "cgroup statistics need cgroup v1 controllers; this host has cgroup v2 only";

// One fake HEC and one temporary folder serve all the runs of a test, while the configuration file
// and the data folder are new for each run. A test hands RunUntilStarted the sections it is about,
// then counts messages in the text that comes back.
class StartupWarningsTest : public ::testing::Test {
 protected:
  // Runs the daemon of `environment` with [general], [output.splunk] and `sections` until it has started,
  // then stops it; its standard output and error together. An empty text when it did not start and stop.
  std::string RunUntilStarted(const std::string& environment, const std::string& sections,
                              const std::map<std::string, std::string>& env = {}) {
    // The counter goes up here and is read again for dataPath, so the first run has
    // fernwick-1.conf and data-1, the second fernwick-2.conf and data-2, and no run starts on data
    // that an earlier one left.
    const std::string conf = dir_.Path("fernwick-" + std::to_string(++runs_) + ".conf");
    // The stream is a temporary that closes at the end of this statement, so the whole file is
    // written out before the daemon opens it. The caller's sections come last because they bring
    // their own headers; keys without one would fall into [output.splunk].
    std::ofstream(conf) << "[general]\n"
                        << "dataPath = " << dir_.Path("data-" + std::to_string(runs_)) << "\n"
                        << "logLevel = info\n"
                        << "defaultOutput = splunk\n"
                        << "[output.splunk]\n"
                        << "url = " << hec_.event_url() << "\n"
                        << "token = 00000000-0000-0000-0000-000000000001\n"
                        << sections;
    Process daemon(
        {FERNWICK_BINARY, "monitor", "-conf", conf, "-environment", environment, "-log-level", "debug"}, env,
        dir_.path());
    bool started = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Waits in slices of 100 ms, so a daemon that exits early ends the loop soon after and not
    // when the full 120 seconds are over.
    while (!started && daemon.running() && std::chrono::steady_clock::now() < deadline) {
      started = daemon.WaitForOutput("waiting on block", 100ms);
    }
    // EXPECT and not ASSERT: a fatal assertion does not compile in a function that returns a
    // value, and the daemon must still be stopped.
    EXPECT_TRUE(started) << daemon.Stdout() << daemon.Stderr();
    daemon.Signal(SIGTERM);
    // An empty optional does not equal 0, so a run without an exit status fails the comparison
    // below just as a non-zero status does.
    const std::optional<int> status = daemon.WaitFor(120s);
    EXPECT_EQ(status, 0) << daemon.Stderr();
    // The empty text keeps callers from reading a failed run as silence: in it a message occurs 0
    // times, which would satisfy the expectations that a message is absent. They therefore assert
    // that the text is not empty first.
    return started && status == 0 ? daemon.Stdout() + daemon.Stderr() : "";
  }

  std::string Mkdir(const std::string& name) {
    fs::create_directories(dir_.Path(name));
    return dir_.Path(name);
  }

  fernwick::testing::TempDir dir_;
  fernwick::testing::FakeHec hec_;
  int runs_ = 0;
};

TEST_F(StartupWarningsTest, ACgroupV2OnlyHostIsNamedOnceAndStatisticsReadTheHostsFileSystemsByDefault) {
  // The unified hierarchy alone, as Debian 12, Ubuntu 22.04 and recent Kubernetes nodes mount it, is named;
  // the v1 controllers (each its own mount, below a tmpfs) are not.
  const std::string unified = Mkdir("unified");
  std::ofstream(unified + "/cgroup.controllers") << "cpuset cpu io memory pids\n";
  std::ofstream(unified + "/cpu.stat") << "usage_usec 1\n";
  const std::string v1 = Mkdir("v1");
  for (const std::string controller : {"cpu", "cpuacct", "memory"}) {
    Mkdir("v1/" + controller);
    std::ofstream(v1 + "/" + controller + "/cgroup.procs") << "1\n";
  }
  // The second value is the expected count: the unified root must bring the message once, the v1
  // root not at all.
  for (const auto& [root, named] : {std::pair{unified, 1u}, std::pair{v1, 0u}}) {
    const std::string out = RunUntilStarted(
        "linux",
        "[input.system_stats]\ndisabled.host = false\nstatsInterval = 1s\npathProc = /proc\npathCgroups = " +
            root + "\n");
    ASSERT_FALSE(out.empty()) << root;
    EXPECT_EQ(Occurrences(out, kCgroupV2Only), named) << out;
  }

  // No paths set: the host's own /proc and /sys/fs/cgroup are read (whether the latter is named depends on
  // the host's kind, checked on the roots above).
  const std::string defaults = RunUntilStarted(
      "linux",
      "[input.system_stats]\ndisabled.host = false\nstatsInterval = 1s\n"
      "[input.proc_stats]\nstatsInterval = 1s\n"
      "[input.net_stats]\nstatsInterval = 1s\n[input.net_socket_table]\nstatsInterval = 1s\n");
  ASSERT_FALSE(defaults.empty());
  // Both files lie below /proc, so either message would mean that the default path did not lead
  // there.
  EXPECT_THAT(defaults, ::testing::Not(::testing::HasSubstr("failed to read sys/kernel/osrelease")));
  EXPECT_THAT(defaults, ::testing::Not(::testing::HasSubstr("failed to read 1/net/dev")));
}

TEST_F(StartupWarningsTest, SectionsThatThisRunNeverActsOnAreNamedOnce) {
  const std::string docker_root = Mkdir("docker");
  Mkdir("docker/containers");
  // Nothing is created at this path; the stat error expected in the first docker case depends on
  // that.
  const std::string missing_socket = dir_.Path("docker.sock");
  fernwick::testing::FakeKubeApi api(Mkdir("kube"));
  // The same name as nodeName in the kubernetes case below.
  api.Put(fernwick::testing::kube::Node("node-1"));

  // Each row is a daemon run of its own. In the linux row the enabled prometheus section is named
  // and the disabled one is not. The first docker row sets a url and leaves out the type, the
  // second sets the type and no url, so the client's line gives another reason and docker_events
  // goes unmentioned.
  const struct {
    std::string environment;
    std::string sections;
    std::vector<std::string> said;  // each exactly once
    std::vector<std::string> not_said;
  } cases[] = {
      {"linux",
       "[input.prometheus::node]\nendpoint = http://127.0.0.1:1/metrics\ninterval = 1m\n"
       "[input.prometheus::off]\ndisabled = true\nendpoint = http://127.0.0.1:1/metrics\n",
       {"[input.prometheus::node] is not collected: static Prometheus endpoints are scraped on docker, "
        "kubernetes and openshift hosts, not on linux hosts"},
       {"[input.prometheus::off]"}},
      {"docker",
       "[general.docker]\nurl = unix://" + missing_socket + "\ndockerRootFolder = " + docker_root +
           "\ntimeout = 10s\n[input.docker_events]\nindex = events\n[input.app_logs]\nroot = " + docker_root +
           "\nglob = *.log\npollingInterval = 1s\nwalkingInterval = 1s\nhardlinks = true\n",
       {"Cannot use unix://" + missing_socket + " to connect to docker. stat " + missing_socket +
            ": No such file or directory",
        "docker client: the on-disk records in " + docker_root + " until the engine answers at unix://" +
            missing_socket,
        "[input.docker_events] is not collected: it sets no type",
        "[input.app_logs] reads no file: hardlinks = true is not supported on Linux"},
       {"Engine API"}},
      {"docker",
       "[general.docker]\ndockerRootFolder = " + docker_root +
           "\ntimeout = 10s\n[input.docker_events]\ntype = docker_events\n",
       {"docker client: the on-disk records in " + docker_root + ", as [general.docker] sets no url:"},
       {"[input.docker_events]", "[input.app_logs]"}},
      {"kubernetes",
       "[general.kubernetes]\nnodeName = node-1\ntokenPath = " + api.token_file() +
           "\ncertPath = " + api.ca_file() + "\ntimeout = 10s\n[input.kubernetes_events]\nindex = events\n",
       {"[input.kubernetes_events] is not collected: it sets no type"},
       {"[input.prometheus::"}},
  };
  // The variables through which a pod finds its API server, here pointing at the fake one.
  const std::map<std::string, std::string> kube_env = {
      {"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
      {"KUBERNETES_SERVICE_PORT", std::to_string(api.server().port())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sections);
    const std::string out = RunUntilStarted(c.environment, c.sections,
                                            c.environment == "kubernetes" ? kube_env : decltype(kube_env){});
    ASSERT_FALSE(out.empty());
    for (const std::string& line : c.said) EXPECT_EQ(Occurrences(out, line), 1u) << line << "\n" << out;
    for (const std::string& line : c.not_said) EXPECT_EQ(Occurrences(out, line), 0u) << line << "\n" << out;
  }
}

TEST_F(StartupWarningsTest, AnEngineThatAnswersIsNamedAsTheDockerClient) {
  fernwick::testing::FakeDockerEngine engine(dir_.Path("engine.sock"));
  const std::string out =
      RunUntilStarted("docker", "[general.docker]\nurl = " + engine.url() +
                                    "\ndockerRootFolder = " + Mkdir("docker") + "\ntimeout = 10s\n");
  EXPECT_EQ(Occurrences(out, "docker client: the Engine API at " + engine.url()), 1u) << out;
  EXPECT_EQ(Occurrences(out, "on-disk records"), 0u) << out;
}

}  // namespace
}  // namespace fernwick::cmd
