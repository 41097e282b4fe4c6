// The describe command as operators run it: the real binary, its configuration named by the daemon's
// environment variables, against a real Docker Engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "testing/docker_engine.h"
#include "testing/fake_kube_api.h"
#include "testing/net.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd::describer {
namespace {

using fernwick::testing::Process;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the binary against a configuration file in a temporary directory that each test has to
// itself. A test writes the file first, then calls Describe as often as it likes; the runs share
// the file and the data path in it, but not their working directory.
class DescribeTest : public ::testing::Test {
 protected:
  // An empty docker_timeout leaves the line out, so the program's own default holds. Opening the
  // stream truncates the file, so a second call replaces the first configuration.
  void WriteConf(const std::string& docker_url, const std::string& docker_root,
                 const std::string& docker_timeout = "") {
    std::ofstream(conf_) << "[general]\n"
                         << "dataPath = " << dir_.Path("data") << "\n"
                         << "logLevel = info\n"
                         << "defaultOutput = devnull\n"
                         << "[general.docker]\n"
                         << "url = " << docker_url << "\n"
                         << "dockerRootFolder = " << docker_root << "\n"
                         << (docker_timeout.empty() ? "" : "timeout = " + docker_timeout + "\n")
                         << "[output.splunk]\n"
                         << "url = http://127.0.0.1:1/services/collector\n"
                         << "token = describe-token\n";
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  // Runs the command to its end and collects what it printed. The environment argument becomes
  // FERNWICK_ENVIRONMENT, which the configuration is loaded with; it is separate from an
  // -environment flag, which a test puts in flags itself, and the two may disagree. Values for the
  // two FERNWICK variables in env are overwritten.
  Outcome Describe(const std::vector<std::string>& flags, const std::string& environment = "docker",
                   std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{FERNWICK_BINARY, "describe"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The counter gives run-0, run-1 and so on, so that a later run in the same test does not
    // start among the files of an earlier one.
    const std::string run_dir = dir_.Path("run-" + std::to_string(runs_++));
    std::filesystem::create_directories(run_dir);
    env["FERNWICK_CONF"] = conf_;
    env["FERNWICK_ENVIRONMENT"] = environment;
    Process describe(argv, env, run_dir);
    const int status = describe.Wait();
    return {status, describe.Stdout(), describe.Stderr()};
  }

  fernwick::testing::TempDir dir_;
  // Initialized from dir_, so it must stay declared after it: members are built in the order of
  // declaration.
  const std::string conf_ = dir_.Path("fernwick.conf");
  int runs_ = 0;
};

TEST_F(DescribeTest, PrintsTheSettingsOfADockerContainerFoundByName) {
  std::string why;
  fernwick::testing::DockerEngine* engine = fernwick::testing::DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  // The engine is shared with whatever else runs on the host; the process id keeps test processes
  // running side by side from asking for the same name.
  const std::string name = "describe-web-" + std::to_string(::getpid());
  // The sleep keeps the container running while the commands below look for it. The labels cover a
  // plain text, a number, a size, a duration and a secret, each of which is printed in its own
  // way.
  core::Result<std::string> id = engine->Run({.Cmd = {"sh", "-c", "sleep 600"},
                                              .Name = name,
                                              .Labels = {{"fernwick.dev/logs-index", "web-logs"},
                                                         {"fernwick.dev/logs-sampling-percent", "50"},
                                                         {"fernwick.dev/logs-thruputpersecond", "1M"},
                                                         {"fernwick.dev/logs-toooldevents", "30s"},
                                                         {"fernwick.dev/prometheus.metrics-password", "abc"}}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  WriteConf(engine->Url(), engine->DataRoot());

  // Blanks around the name and other letter case still find it.
  std::string upper = name;
  // Passing a negative char to toupper is undefined, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Outcome found = Describe({"-environment", "docker", "-container", " " + upper + " "});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_THAT(found.out, HasSubstr("reading configuration from " + conf_));
  // The index line must follow the header directly and be empty: no label sets it, and a setting
  // without a value still gets its line.
  const size_t header = found.out.find("\napplied annotations for " + name + ":\n\nindex = \n");
  ASSERT_NE(header, std::string::npos) << found.out;
  EXPECT_LT(found.out.find("reading configuration from"), header);
  const std::string settings = found.out.substr(header);
  // Values are printed as parsed, not as written in the label: 1M becomes 1024 * 1024 = 1048576,
  // and the three letters of the password become token-len-3. Leading and trailing newlines make
  // each text match a whole line, so that a longer key or value does not pass.
  for (const char* line : {"\nlogs-index = web-logs\n", "\nlogs-sampling-percent = 50\n",
                           "\nlogs-thruputpersecond = 1048576\n", "\nlogs-toooldevents = 30s\n",
                           "\nprometheus.metrics-password = token-len-3\n", "\nstats-index = \n"}) {
    EXPECT_THAT(settings, HasSubstr(line));
  }
  EXPECT_THAT(found.out, Not(HasSubstr("= abc")));

  // Ids are not names.
  Outcome by_id = Describe({"-environment", "docker", "-container", *id});
  EXPECT_EQ(by_id.status, 1);
  EXPECT_THAT(by_id.err, HasSubstr("failed to run describe. container is not found " + *id));
  EXPECT_TRUE(engine->Remove(*id).ok());
}

// Ctrl-C ends describe at once, also while it waits for an engine that accepts its connection and never
// answers within the timeout of a minute.
TEST_F(DescribeTest, CtrlCEndsItWhileTheEngineNeverAnswers) {
  const std::string socket = dir_.Path("docker.sock");
  const std::unique_ptr<fernwick::testing::Listener> engine = fernwick::testing::Listener::Unix(socket);
  // The minute is far above the 10 s allowed below, so an exit within that bound cannot come from
  // the timeout.
  WriteConf("unix://" + socket, dir_.path(), "1m");
  Process describe({FERNWICK_BINARY, "describe", "-container", "web", "-log-level", "debug"},
                   {{"FERNWICK_CONF", conf_}, {"FERNWICK_ENVIRONMENT", "docker"}}, dir_.path());
  // The signal must not come before the command has reached the Docker client, or the test would
  // cover an interrupted start instead of an interrupted wait.
  ASSERT_TRUE(describe.WaitForOutput("constructing HTTP docker client", std::chrono::seconds(60)))
      << describe.Stderr();
  describe.Signal(SIGINT);
  // Bounded: one that kept waiting would wait for the engine's timeout.
  EXPECT_EQ(describe.WaitFor(std::chrono::seconds(10)), 128 + SIGINT) << describe.Stderr();
}

TEST_F(DescribeTest, RefusalsBeforeAndAfterTheConfiguration) {
  WriteConf("unix://" + dir_.Path("no-docker.sock"), dir_.Path("no-docker"));
  // The out and err texts are looked for as parts of the output. An empty one is part of every
  // text, so it checks nothing.
  struct Case {
    std::vector<std::string> flags;
    std::string environment;
    std::string out, err;
  } cases[] = {
      // the help, before any configuration is read
      {{"-environment", "docker"}, "docker", "commands:\n", ""},
      {{"-environment", "kubernetes", "-pod", "p"}, "kubernetes", "commands:\n", ""},
      {{"-environment", "wincontainers"}, "docker", "reading configuration from",
       "failed to run describe. unknown environment"},
      // the configuration's own environment type comes from FERNWICK_ENVIRONMENT, not from the flag
      {{"-environment", "docker", "-container", "web"}, "", "", "failed to load configuration. "},
  };
  for (const Case& c : cases) {
    Outcome outcome = Describe(c.flags, c.environment);
    EXPECT_EQ(outcome.status, 1) << c.flags[1];
    EXPECT_THAT(outcome.out, HasSubstr(c.out)) << c.flags[1];
    EXPECT_THAT(outcome.err, HasSubstr(c.err)) << c.flags[1];
    // The help must come from the check of the flags alone, so a line about reading the
    // configuration would mean that the order of the two had changed.
    if (c.out == "commands:\n") {
      EXPECT_THAT(outcome.out, Not(HasSubstr("reading configuration"))) << c.flags[1];
    }
  }
}

// Runs the same command against a fake API server instead of a Docker Engine. SetUp writes the
// configuration that WriteConf writes for the Docker tests, so these tests do not call WriteConf.
class DescribePodTest : public DescribeTest {
 protected:
  // The pod named plain has one annotation for the whole pod. The pod named split has one for the
  // pod and one with the prefix app--, which applies to its container app, so it yields two
  // definitions.
  void SetUp() override {
    std::ofstream(conf_) << "[general]\n"
                         << "dataPath = " << dir_.Path("data") << "\n"
                         << "logLevel = info\n"
                         << "defaultOutput = devnull\n"
                         << "[general.kubernetes]\n"
                         << "nodeName = node-1\n"
                         << "tokenPath = " << api_.token_file() << "\n"
                         << "certPath = " << api_.ca_file() << "\n"
                         << "timeout = 10s\n"
                         << "[output.splunk]\n"
                         << "url = http://127.0.0.1:1/services/collector\n"
                         << "token = describe-token\n";
    api_.Put(fernwick::testing::kube::Namespace("shop"));
    api_.Put(fernwick::testing::kube::Pod({.namespace_ = "shop",
                                           .name = "plain",
                                           .annotations = {{"fernwick.dev/logs-index", "shop-logs"}}}));
    api_.Put(fernwick::testing::kube::Pod(
        {.namespace_ = "shop",
         .name = "split",
         .annotations = {{"fernwick.dev/index", "pod-index"}, {"fernwick.dev/app--logs-index", "app-logs"}}}));
    // Another namespace holds a pod of the same name: the namespace selects.
    api_.Put(fernwick::testing::kube::Namespace("other"));
    api_.Put(fernwick::testing::kube::Pod(
        {.namespace_ = "other", .name = "plain", .annotations = {{"fernwick.dev/logs-index", "elsewhere"}}}));
  }

  // The namespace is fixed to shop, so flags hold the pod and perhaps a container. The two
  // KUBERNETES_SERVICE variables are how a process in a cluster finds its API server; here they
  // lead to the fake one.
  Outcome DescribePod(const std::vector<std::string>& flags) {
    std::vector<std::string> all{"-environment", "kubernetes", "-namespace", "shop"};
    all.insert(all.end(), flags.begin(), flags.end());
    return Describe(all, "kubernetes",
                    {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
                     {"KUBERNETES_SERVICE_PORT", std::to_string(api_.server().port())}});
  }

  // Uses dir_ of the base class, which is complete before the members of this class are built.
  fernwick::testing::FakeKubeApi api_{dir_.path()};
};

// The text of every block: its header and the value of one key.
std::vector<std::string> Blocks(const std::string& out, const std::string& key) {
  std::vector<std::string> blocks;
  for (size_t at = out.find("\napplied annotations for "); at != std::string::npos;
       at = out.find("\napplied annotations for ", at + 1)) {
    const size_t header_end = out.find(":\n\n", at);
    // The newline before the key keeps index from matching inside logs-index. The search starts at
    // the header's end, so each block must hold the key; otherwise the value of a later block
    // would be taken.
    const size_t value = out.find("\n" + key + " = ", header_end);
    // The 4 stands for the newline before the key and the three characters of " = " after it. For
    // logs-index, 10 characters long, the value starts 14 past the match and runs to the next
    // newline.
    blocks.push_back(out.substr(at + 1, header_end - at - 1) + " | " +
                     out.substr(value + key.size() + 4, out.find('\n', value + 1) - value - key.size() - 4));
  }
  // Sorting makes the comparison independent of the order of printing. The expected lists must be
  // sorted too: "(container = )" comes before "(container = app)" because ")" sorts before "a".
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

TEST_F(DescribePodTest, PrintsThePodsSettingsOrEachDefinitionsOrOneContainers) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> blocks;
  } cases[] = {
      {{"-pod", "plain"}, {"applied annotations for namespace = shop, pod = plain | shop-logs"}},
      {{"-pod", "split"},
       {"applied annotations for namespace = shop, pod = split (container = ) | pod-index",
        "applied annotations for namespace = shop, pod = split (container = app) | app-logs"}},
      {{"-pod", "split", "-container", "app"},
       {"applied annotations for namespace = shop, pod = split (container = app) | app-logs"}},
      // a container no annotation names has the pod's own settings
      {{"-pod", "split", "-container", "web"},
       {"applied annotations for namespace = shop, pod = split (container = web) | pod-index"}},
  };
  for (const Case& c : cases) {
    Outcome outcome = DescribePod(c.flags);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(Blocks(outcome.out, "logs-index"), c.blocks) << outcome.out;
  }
  // The object's own settings also show where the split pod's container inherits them.
  Outcome app = DescribePod({"-pod", "split", "-container", "app"});
  // The annotation for app sets logs-index alone, so index still shows the pod's value.
  EXPECT_THAT(app.out, HasSubstr(":\n\nindex = pod-index\n"));
}

// The describe command leaves the wait for the pod at its default of 15 s, so this test can take
// that long.
TEST_F(DescribePodTest, APodThatIsNotThereEndsInTheTimeOut) {
  Outcome outcome = DescribePod({"-pod", "missing"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err, HasSubstr("failed to run describe. could not find a pod with namespace shop and name "
                                     "missing or timed out while waiting for the response from Kubernetes API"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("applied annotations")));
}

}  // namespace
}  // namespace fernwick::cmd::describer
