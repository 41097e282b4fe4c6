// Initialize of the Docker environment over a fake engine: the log factories and the container watcher it
// sets up, and the configurations that switch them off or stop start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/docker/environment.h"
#include "pipeline/input/docker/client/http/client.h"
#include "testing/pipeline_fakes.h"
#include "testing/fake_docker_engine.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"

namespace fernwick::environment::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fernwick::testing::FakeDockerEngine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Container IDs are 64 characters long; the same string names the log's folder and file below.
const std::string kId(64, 'e');

class DockerInitializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Path("data"));
    instance_.Type = "docker";
    instance_.DB = std::move(*core::database::OpenWithConfiguration(dir_.Path("data"), {}));
    instance_.AckDB = *pipeline::input::file::db::NewAckDB(*instance_.DB, 1h);
    // The empty name and splunk lead to the same recorder, so events arrive there whether or not a
    // section names its output.
    instance_.OutputFactory = pipeline::output::NewFactory({{"", splunk_}, {"splunk", splunk_}});
    instance_.Annotations.Host = "node1";
    configuration::Configuration_General general;
    general.FileInputBufferSize = 256;
    general.FileInputLineMaxSize = 1 << 20;
    general.FileInputChecksumSize = 128;
    general.WalkerMaximumDepth = 16;
    general.FileInputMaxIOWait = 5s;
    instance_.Configuration.General = general;
    configuration::Configuration_GeneralDocker docker;
    docker.Url = engine_.url();
    docker.Timeout = 10s;
    instance_.Configuration.GeneralDocker = docker;
    // Made by hand because PreInitialize does not run in this fixture. Initialize would return at
    // once without a client.
    instance_.DockerClient = *pipeline::input::docker::client::http::NewClient(engine_.url(), "docker_", 10s, "", "");
  }
  // Shuts down the watcher and pipelines while the engine, directory and database still exist;
  // they go only when the members are destroyed afterwards.
  void TearDown() override { instance_.ShutdownAll(); }

  void ContainerLogs() {
    configuration::Configuration_InputContainerFiles files;
    files.Path = dir_.Path("containers");
    // Short, so that the test sees the log line soon after the watcher picks up the container.
    files.PollingInterval = 10ms;
    instance_.Configuration.InputContainerFiles = files;
  }

  int64_t Counter(const char* name) { return core::metrics::GetCounter(name)->Get(); }

  fernwick::testing::TempDir dir_;
  // Its socket lies in the directory, so it must be declared after it: members are built in order
  // and destroyed in reverse.
  FakeDockerEngine engine_{dir_.Path("docker.sock")};
  std::shared_ptr<fernwick::testing::RecordingOutput> splunk_ =
      fernwick::testing::RecordingOutput::Acknowledging("splunk");
  Instance instance_;
  Environment environment_;
};

TEST_F(DockerInitializeTest, AListedContainersLogArrivesThroughTheWatcher) {
  ContainerLogs();
  for (const char* name : {"a", "b", "c"}) instance_.Configuration.PipeJoinPatterns[name].PatternRegex = *core::Regexp::Compile("^x");
  // A disabled pattern still counts: the counter below is expected to be 3, not 2.
  instance_.Configuration.PipeJoinPatterns["b"].Disabled = true;
  // The container and its log exist before Initialize, so it is found by listing and not by a
  // start event.
  engine_.PutContainer(kId, FakeDockerEngine::InspectRecord({.id = kId, .name = "web", .pid = 9, .running = true}));
  fs::create_directories(dir_.Path("containers/" + kId));
  std::ofstream(dir_.Path("containers/" + kId + "/" + kId + "-json.log"))
      << R"({"log":"hello\n","stream":"stdout","time":"2024-05-01T10:00:00Z"})" << "\n";

  ASSERT_TRUE(environment_.Initialize(instance_).ok());
  EXPECT_EQ(Counter("docker_configuration_container_logs_enabled"), 1);
  EXPECT_EQ(Counter("docker_configuration_application_logs_enabled"), 0);
  EXPECT_EQ(Counter("docker_configuration_pipe_join_patterns"), 3);
  EXPECT_THAT(environment_.DockerWatcherFactories, ::testing::SizeIs(1));
  // The watcher works in the background, so the test polls for the line. The message then has lost
  // the newline that its JSON record carries.
  ASSERT_TRUE(pipeline::fakes::Eventually([&] { return splunk_->published() == 1; }));
  EXPECT_THAT(splunk_->messages_from("/docker/logs/" + kId + "/web/busybox:1.36.stdout"), ElementsAre("hello"));
}

TEST_F(DockerInitializeTest, WhatSwitchesTheWatcherOffOrStopsStartUp) {
  // Nothing to collect: no factory, no watcher, no error.
  core::log::SetLevel("debug");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(environment_.Initialize(instance_).ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  core::log::SetLevel("info");
  EXPECT_THAT(out, HasSubstr("container logs disabled"));
  EXPECT_THAT(out, HasSubstr("app logs disabled"));
  EXPECT_THAT(out, HasSubstr("no watcher factories added"));
  // Counters are shared by the whole process and the test above leaves this one at 1, so 0 shows
  // that the disabled step writes its value.
  EXPECT_EQ(Counter("docker_configuration_container_logs_enabled"), 0);
  // With no factory there is no watcher, hence nothing lists containers or follows events.
  EXPECT_EQ(engine_.server().request_count(), 0u);

  // A timeout that truncates to a zero window.
  Environment again;
  ContainerLogs();
  // The window is 1 * 8 / 10 = 0 in whole nanoseconds. Container logs must be on for this, as
  // without a factory the timeout is never looked at.
  instance_.Configuration.GeneralDocker->Timeout = 1ns;
  EXPECT_EQ(again.Initialize(instance_).message(), "general docker configuration cannot have 0 timeout");

  // Without a Docker client nothing is set up.
  Environment none;
  // Container logs are still configured here, so the missing client alone explains the empty map.
  instance_.DockerClient = nullptr;
  EXPECT_TRUE(none.Initialize(instance_).ok());
  EXPECT_TRUE(none.DockerWatcherFactories.empty());
}

}  // namespace
}  // namespace fernwick::environment::docker
