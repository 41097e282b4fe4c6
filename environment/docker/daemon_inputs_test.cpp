// The pipelines of the Docker daemon's event stream and API queries, set up on an instance against a fake
// engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/database/db.h"
#include "core/metrics/metrics.h"
#include "environment/docker/environment.h"
#include "pipeline/input/docker/client/http/client.h"
#include "pipeline/output/factory.h"
#include "testing/pipeline_fakes.h"
#include "testing/fake_docker_engine.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"

namespace fernwick::environment::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using fernwick::testing::FakeDockerEngine;
using fernwick::testing::HttpAnswer;

// Reads the counter by the same name initDockerEventsCollection stores to, so the two strings must
// change together.
int64_t EventsEnabled() { return core::metrics::GetCounter("docker_configuration_docker_events_enabled")->Get(); }

// Prepares an instance with a real database in a temporary directory, an HTTP client connected to
// the fake engine's socket, and two recording outputs. Each test then fills in its own sections
// and calls the set-up functions directly.
class DockerDaemonInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(tmp_.Path("db"));
    instance_.Type = "docker";
    instance_.Annotations.Host = "docker-host";
    // The events input dereferences the instance's database, so one must be open before the set-up
    // functions run.
    core::Result<std::unique_ptr<core::database::DB>> db = core::database::OpenWithConfiguration(tmp_.Path("db"), {});
    ASSERT_TRUE(db.ok());
    instance_.DB = std::move(*db);
    instance_.OutputFactory = pipeline::output::NewFactory({{"", default_}, {"events", events_}});
    core::Result<std::shared_ptr<pipeline::input::docker::client::Client>> client =
        pipeline::input::docker::client::http::NewClient(engine_.url(), "docker_", 30s, "", "v1.41");
    ASSERT_TRUE(client.ok());
    instance_.DockerClient = *client;
    configuration::Configuration_GeneralDocker docker;
    // A non-zero timeout is needed for the events set-up to get past DockerWindow; the second test
    // overwrites it per case.
    docker.Timeout = 10s;
    instance_.Configuration.GeneralDocker = docker;
  }
  // Closes the pipelines while the engine, the database directory and the outputs still exist.
  void TearDown() override { instance_.ShutdownAll(); }

  fernwick::testing::TempDir tmp_;
  // Initialised from tmp_, so it must be declared after it: members are built in declaration order
  // and destroyed in reverse.
  FakeDockerEngine engine_{tmp_.Path("docker.sock")};
  Instance instance_;
  Environment environment_;
  std::shared_ptr<fernwick::testing::RecordingOutput> default_ = fernwick::testing::RecordingOutput::Acknowledging();
  std::shared_ptr<fernwick::testing::RecordingOutput> events_ = fernwick::testing::RecordingOutput::Acknowledging();
};

// Runs both set-up functions against scripted answers and checks that the event reaches the output
// named "events", while the image query, which names no output, reaches the default one.
TEST_F(DockerDaemonInputsTest, EventsGoToTheirOutputAndEachEnabledQueryToItsOwn) {
  auto stream = std::make_shared<fernwick::testing::ChunkStream>();
  stream->Send(R"({"status":"start","id":"c1","Type":"container","Action":"start","time":1,"timeNano":1000000001})"
               "\n");
  engine_.server().Answer("/v1.41/events", HttpAnswer::Stream(stream));
  engine_.server().Answer("/v1.41/images/json", HttpAnswer::Json(200, R"([{"Id":"sha256:1"}])"));
  configuration::Configuration_InputDocker events;
  events.Type = "docker_events";
  events.Output = "events";
  instance_.Configuration.InputDocker = events;
  configuration::Configuration_InputDockerApi images;
  images.Path = "/images/json";
  // A long interval leaves time for just the first query during the test, so exactly one image
  // message is expected below.
  images.Interval = 1h;
  configuration::Configuration_InputDockerApi off = images;
  off.Path = "/volumes";
  // The section is a copy of the enabled one with another path, so the flag is what keeps it from
  // running.
  off.Disabled = true;
  instance_.Configuration.InputDockerApi = {{"images", images}, {"volumes", off}};

  ASSERT_TRUE(environment_.initDockerEventsCollection(instance_).ok());
  ASSERT_TRUE(environment_.initDockerAPICollection(instance_).ok());
  EXPECT_EQ(EventsEnabled(), 1);
  // Both pipelines work in the background, so the test waits until each output has received
  // something before it looks at the contents.
  ASSERT_TRUE(pipeline::fakes::Eventually([&] { return events_->published() >= 1 && default_->published() >= 1; }));
  // The published event no longer holds the time and timeNano fields that were sent.
  EXPECT_THAT(events_->messages(), ElementsAre(R"({"Action":"start","Type":"container","id":"c1","status":"start"})"));
  // The section sets no source, so this also checks the derived one, built from the instance type
  // and the section name.
  EXPECT_THAT(default_->messages_from("/docker/images"), ElementsAre(R"({"Id":"sha256:1"})"));
  EXPECT_EQ(default_->events()[0]->Annotations().Type, "docker_objects");
  EXPECT_EQ(default_->events()[0]->Annotations().Host, "docker-host");
  // Shutting down first means the pipelines have stopped, so no late request can be missed when
  // the paths are checked.
  instance_.ShutdownAll();
  for (const std::string& path : engine_.paths()) EXPECT_NE(path, "/v1.41/volumes");
}

// Covers two ways of ending without a pipeline: switched off, which returns no error and counts 0,
// and switched on with an unusable timeout, which returns an error and counts 1.
TEST_F(DockerDaemonInputsTest, EventsOffOrWithoutATimeout) {
  struct Case {
    const char* name;
    std::optional<configuration::Configuration_InputDocker> section;
    core::Duration timeout;
    const char* error;  // empty: set up without a pipeline
  };
  configuration::Configuration_InputDocker on;
  on.Type = "docker_events";
  configuration::Configuration_InputDocker disabled = on;
  disabled.Disabled = true;
  const Case cases[] = {
      {"no section", std::nullopt, 10s, ""},
      {"no type", configuration::Configuration_InputDocker(), 10s, ""},
      {"disabled", disabled, 10s, ""},
      {"no timeout", on, 0s, "general docker configuration cannot have 0 timeout"},
      {"a timeout below 2 ns", on, 1ns, "general docker configuration cannot have 0 timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one instance, so both the section and the timeout are set anew each time.
    instance_.Configuration.InputDocker = c.section;
    instance_.Configuration.GeneralDocker->Timeout = c.timeout;
    core::Error err = environment_.initDockerEventsCollection(instance_);
    EXPECT_EQ(err.message(), c.error);
    // The counter is stored before the timeout is examined, which is why the failing cases expect
    // 1.
    EXPECT_EQ(EventsEnabled(), std::string_view(c.error).empty() ? 0 : 1);
  }
  // Checked once after the loop: neither creating the client nor any of the cases may have sent a
  // request to the engine.
  EXPECT_EQ(engine_.server().request_count(), 0u);
}

}  // namespace
}  // namespace fernwick::environment::docker
