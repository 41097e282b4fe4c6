// The real daemon on Docker hosts: against a real Docker Engine it takes the engine's facts and host name
// and starts; as a Windows-containers collector with its statistics input on, start-up ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/docker_engine.h"
#include "testing/fake_docker_engine.h"
#include "testing/fake_hec.h"
#include "testing/occurrences.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

using fernwick::testing::Process;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the daemon binary as a child process and judges it from outside, by the events that reach a
// fake HEC server, the text it prints and its exit code. Each test first calls WriteConf, which
// creates the log folder and the configuration, and then Start, which passes that configuration on
// the command line. The Docker engine behind it is a real one in the first test and a fake on a
// socket in the others. Configuration, logs and data lie under one temporary folder per test, so
// no test sees another's state.
class MonitorDockerTest : public ::testing::Test {
 protected:
  // `docker` is pasted between two section headers, so it must end with a newline, or
  // "[output.splunk]" would run on from its last setting. `more` comes last and has to open with a
  // section header of its own; bare keys would fall into [input.files::app]. A second call
  // replaces the whole file.
  void WriteConf(const std::string& docker, const std::string& more = "") {
    std::filesystem::create_directories(logs_);
    std::ofstream(conf_, std::ios::trunc) << "[general]\n"
                                          << "dataPath = " << dir_.Path("data") << "\n"
                                          << "logLevel = info\n"
                                          << "defaultOutput = splunk\n"
                                          << "[general.docker]\n"
                                          << docker << "[output.splunk]\n"
                                          << "url = " << hec_.url() << fernwick::testing::FakeHec::kEventPath << "\n"
                                          << "token = " << testing::kHecToken << "\n"
                                          << "frequency = 50ms\n"
                                          << "[input.files::app]\n"
                                          << "path = " << logs_ << "\n"
                                          << "glob = *.log\n"
                                          << "pollingInterval = 10ms\n"
                                          << "walkingInterval = 100ms\n"
                                          << more;
  }

  std::unique_ptr<Process> Start(const std::string& environment,
                                 const std::map<std::string, std::string>& env = {}) {
    return std::make_unique<Process>(std::vector<std::string>{FERNWICK_BINARY, "monitor", "-conf", conf_,
                                                              "-environment", environment, "-log-level", "debug"},
                                     env, dir_.path());
  }

  // Must stay the first member: members are initialised in declaration order, and the two paths
  // below are built from it.
  fernwick::testing::TempDir dir_;
  const std::string logs_ = dir_.Path("logs");
  const std::string conf_ = dir_.Path("fernwick.conf");
  fernwick::testing::FakeHec hec_{{.token = testing::kHecToken}};
};

TEST_F(MonitorDockerTest, OnADockerHostTheEventsCarryTheEnginesFactsAndHostName) {
  std::string why;
  fernwick::testing::DockerEngine* engine = fernwick::testing::DockerEngine::Get(&why);
  // A machine without a usable engine skips the test, with the reason, and does not fail it.
  if (engine == nullptr) GTEST_SKIP() << why;
  core::Result<std::string> facts = engine->Api("GET", "/info");
  ASSERT_TRUE(facts.ok()) << facts.error().message();

  WriteConf("url = " + engine->Url() + "\ndockerRootFolder = " + engine->DataRoot() + "\n");
  // Written only after WriteConf, because a stream does not create the missing folder and would
  // fail silently. The temporary closes at the end of the statement, so the line is on disk before
  // the daemon starts.
  std::ofstream(logs_ + "/app.log") << "hello from the host\n";
  auto daemon = Start("docker");
  // Fatal on failure, since events()[0] below needs at least one event.
  ASSERT_TRUE(hec_.WaitForEvents(1, 120s)) << daemon->Stdout() << daemon->Stderr();

  const fernwick::testing::HecEvent event = hec_.events()[0];
  EXPECT_EQ(event.event, "hello from the host");
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut off.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(event.host, host);
  ASSERT_TRUE(event.fields.count("docker_version")) << event.raw;
  // The closing quote makes the match exact: a field of 27.0 would not pass against
  // "ServerVersion":"27.0.1".
  EXPECT_THAT(*facts, HasSubstr("\"ServerVersion\":\"" + event.fields.at("docker_version") + "\""));
  EXPECT_THAT(daemon->Stdout(), HasSubstr("constructing HTTP docker client"));
  EXPECT_THAT(daemon->Stderr(), ::testing::Not(HasSubstr("Cannot use")));

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
}

TEST_F(MonitorDockerTest, WindowsContainersStatisticsEndStartUp) {
  fernwick::testing::FakeDockerEngine engine(dir_.Path("docker.sock"));
  WriteConf("url = " + engine.url() + "\n", "[input.wincontainer_stats]\ndisabled = false\nstatsInterval = 30s\n");
  auto daemon = Start("wincontainers");
  // No signal is sent here: the daemon has to end by itself, with status 1.
  EXPECT_EQ(daemon->Wait(), 1);
  EXPECT_THAT(daemon->Stderr(), HasSubstr("failed to start collector. failed to construct wincontainers stats "
                                          "input. not supported on non-windows builds"));
  EXPECT_GE(engine.server().request_count(), 2u);  // the daemon's version and facts were asked for
}

TEST_F(MonitorDockerTest, AnEngineOutageIsToldOnceAndItsEndOnce) {
  // An engine whose event stream ends every second, so that the container watcher asks again all the time;
  // it answers 500 to everything until the warning came.
  fernwick::testing::FakeDockerEngine engine(dir_.Path("docker.sock"));
  fernwick::testing::HttpAnswer events = fernwick::testing::HttpAnswer::Json(200, "");
  events.delay = 1s;
  engine.SetEvents(events);
  WriteConf("url = " + engine.url() + "\ndockerRootFolder = " + dir_.Path("docker") + "\ntimeout = 10s\n",
            "[input.files]\npath = " + dir_.Path("docker/containers") +
                "\nwalkingInterval = 1s\npollingInterval = 1s\n");
  auto daemon =
      Start("docker", {{fernwick::testing::kShortPeerOutageVariable, fernwick::testing::kShortPeerOutage}});
  // The engine goes down only once the watcher has asked for events, so the outage meets a running
  // daemon and not its start-up.
  ASSERT_TRUE(daemon->WaitForOutput("creating stream events request", 60s)) << daemon->Stderr();
  engine.SetDown(true);
  const std::string peer = "the Docker engine at " + engine.url();
  ASSERT_TRUE(daemon->WaitForOutput(peer + " has been unreachable", 60s)) << daemon->Stderr();
  engine.SetDown(false);
  ASSERT_TRUE(daemon->WaitForOutput(peer + " answers again", 60s)) << daemon->Stdout();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  // Read after the exit, so the counts cover the whole run, shutdown included. The waits above
  // prove only that each message came at least once.
  const std::string err = daemon->Stderr();
  EXPECT_EQ(fernwick::testing::Occurrences(err, peer + " has been unreachable"), 1u) << err;
  EXPECT_EQ(fernwick::testing::Occurrences(daemon->Stdout(), peer + " answers again"), 1u);
  // Nothing at warning level once per retry.
  for (const char* per_retry : {"subscription failed", "failed to get next event"}) {
    // Only the error output is searched; the same text on standard output would not fail the test.
    EXPECT_EQ(err.find(per_retry), std::string::npos) << per_retry << " in " << err;
  }
}

}  // namespace
}  // namespace fernwick::cmd
