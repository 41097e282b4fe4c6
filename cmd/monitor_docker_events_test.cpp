// The real daemon reading a real Docker Engine's events and API objects: what it delivered before a restart
// is not delivered again after it, and what happened while it was down is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "testing/docker_engine.h"
#include "testing/fake_hec.h"
#include "testing/json.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

using fernwick::testing::DockerEngine;
using fernwick::testing::HecEvent;
using fernwick::testing::Json;
using fernwick::testing::Process;
using ::testing::Contains;
using namespace std::chrono_literals;

class MonitorDockerEventsTest : public ::testing::Test {
 protected:
  void WriteConf(const DockerEngine& engine) {
    std::ofstream(conf_, std::ios::trunc) << "[general]\n"
                                          << "dataPath = " << dir_.Path("data") << "\n"
                                          << "logLevel = info\n"
                                          << "defaultOutput = splunk\n"
                                          << "[general.docker]\n"
                                          << "url = " << engine.Url() << "\n"
                                          << "dockerRootFolder = " << engine.DataRoot() << "\n"
                                          << "timeout = 2s\n"  // windows of 1.6 s: many reopens
                                          << "[output.splunk]\n"
                                          << "url = " << hec_.url() << fernwick::testing::FakeHec::kEventPath << "\n"
                                          << "token = " << testing::kHecToken << "\n"
                                          << "frequency = 50ms\n"
                                          << "[input.docker_events]\n"
                                          << "type = docker_events\n"
                                          << "[input.docker_api::images]\n"
                                          << "path = /images/json\n"
                                          << "inspectPath = /images/{{.Id}}/json\n"
                                          << "interval = 1s\n";
  }

  std::unique_ptr<Process> Start() {
    std::filesystem::create_directories(dir_.Path("data"));
    return std::make_unique<Process>(std::vector<std::string>{FERNWICK_BINARY, "monitor", "-conf", conf_,
                                                              "-environment", "docker", "-log-level", "debug"},
                                     std::map<std::string, std::string>{}, dir_.path());
  }

  // Polls the collector until one of its events satisfies `done`, while `daemon` runs.
  bool WaitFor(Process& daemon, const std::function<bool(const HecEvent&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < deadline && daemon.running()) {
      for (const HecEvent& e : hec_.events()) {
        if (done(e)) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static std::function<bool(const HecEvent&)> ContainerEvent(const std::string& id, const std::string& action) {
    return [id, action](const HecEvent& e) {
      if (e.sourcetype != "docker_events") return false;
      Json doc = Json::Parse(e.event);
      return doc["id"] == id && doc["Action"] == action;
    };
  }

  fernwick::testing::TempDir dir_;
  const std::string conf_ = dir_.Path("fernwick.conf");
  fernwick::testing::FakeHec hec_{{.token = testing::kHecToken}};
};

TEST_F(MonitorDockerEventsTest, EventsDeliveredBeforeARestartAreNotDeliveredAgain) {
  std::string why;
  DockerEngine* engine = DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  WriteConf(*engine);

  auto daemon = Start();
  core::Result<std::string> first = engine->Run({.Cmd = {"sh", "-c", "exit 0"}, .Name = "fw-first"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(engine->WaitExit(*first).ok());
  ASSERT_TRUE(engine->Remove(*first).ok());
  ASSERT_TRUE(WaitFor(*daemon, ContainerEvent(*first, "destroy"))) << daemon->Stdout() << daemon->Stderr();
  ASSERT_TRUE(WaitFor(*daemon, [](const HecEvent& e) { return e.source == "/docker/images"; }));
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  const size_t before_restart = hec_.events().size();

  // While the collector is down, another container runs; after the restart its events come, and none of
  // those delivered before.
  core::Result<std::string> second = engine->Run({.Cmd = {"sh", "-c", "exit 0"}});
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(engine->WaitExit(*second).ok());
  daemon = Start();
  ASSERT_TRUE(WaitFor(*daemon, ContainerEvent(*second, "die"))) << daemon->Stdout() << daemon->Stderr();
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  EXPECT_TRUE(engine->Remove(*second).ok());

  const std::vector<HecEvent> events = hec_.events();
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<std::string> actions;
  for (size_t i = 0; i < events.size(); i++) {
    const HecEvent& e = events[i];
    if (e.sourcetype == "docker_objects") {
      EXPECT_EQ(e.source, "/docker/images");
      EXPECT_THAT(e.event, ::testing::HasSubstr("\"RootFS\""));
      continue;
    }
    ASSERT_EQ(e.sourcetype, "docker_events") << e.raw;
    EXPECT_EQ(e.source, "/docker");
    EXPECT_TRUE(seen.emplace(e.time, e.event).second) << "delivered twice: " << e.raw;
    Json doc = Json::Parse(e.event);
    if (i >= before_restart) {
      EXPECT_FALSE(doc["id"] == *first) << "delivered again after the restart: " << e.raw;
    }
    if (doc["id"] == *first) actions.push_back(doc["Action"].str());
  }
  for (const char* action : {"create", "start", "die", "destroy"}) EXPECT_THAT(actions, Contains(action));
}

// Docker puts every label of a container into the attributes of each of its events: one label of a megabyte
// makes the event line longer than the daemon keeps. The events still arrive, without that label, and one
// warning names the container.
TEST_F(MonitorDockerEventsTest, EventsOfAContainerWithAHugeLabelArriveWithoutIt) {
  std::string why;
  DockerEngine* engine = DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  WriteConf(*engine);

  auto daemon = Start();
  core::Result<std::string> id =
      engine->Run({.Cmd = {"sh", "-c", "exit 0"},
                   .Name = "fw-labelled",
                   .Labels = {{"huge", std::string(1 << 20, 'x')}, {"team", "web"}}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_TRUE(engine->WaitExit(*id).ok());
  ASSERT_TRUE(WaitFor(*daemon, ContainerEvent(*id, "start"))) << daemon->Stderr();
  ASSERT_TRUE(WaitFor(*daemon, ContainerEvent(*id, "die"))) << daemon->Stderr();
  ASSERT_TRUE(engine->Remove(*id).ok());
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  for (const HecEvent& e : hec_.events(ContainerEvent(*id, "die"))) {
    Json attributes = Json::Parse(e.event)["Actor"]["Attributes"];
    EXPECT_EQ(attributes["name"], "fw-labelled");
    EXPECT_EQ(attributes["team"], "web");
    EXPECT_EQ(e.event.find("xxxxxxxx"), std::string::npos);
  }
  const std::string log = daemon->Stderr();
  const std::string warning = "attributes of the docker events of container fw-labelled (" +
                              id->substr(0, 12) + ") exceed 8192 bytes; left out of them: huge";
  EXPECT_THAT(log, ::testing::HasSubstr(warning));
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "told once for the container";
  EXPECT_EQ(log.find("skipped a docker event"), std::string::npos) << log;
}

}  // namespace
}  // namespace fernwick::cmd
