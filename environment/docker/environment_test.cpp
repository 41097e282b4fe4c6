/*
 * Runs PreInitialize of the Docker and Windows container environments against a fake engine, or
 * against sockets and files with no engine behind them, and checks what is left in the Instance.
 * Configure fills the fixture's Instance, Pre runs a fresh environment over it while capturing the
 * log, and Tag and Field read the results back as text. The Instance lives for a whole test, so
 * loops over cases clear some of what an earlier case may have set before they check it. Two tests
 * go elsewhere: one sends the shipped configuration's requests to an engine that serves recent
 * versions alone, the other registers watcher factories.
 */
#include "environment/docker/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/wincontainers/environment.h"
#include "configuration/load.h"
#include "testing/fake_docker_engine.h"
#include "testing/source_path.h"
#include "testing/temp_dir.h"

namespace fernwick::environment {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using fernwick::testing::FakeDockerEngine;

std::string HostName() {
  char host[256] = {};
  // A name that fills the buffer may come back without a terminator. The length passed is one
  // short of the zeroed array, so the last byte stays zero and ends the string.
  EXPECT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  return host;
}

// What one PreInitialize left behind, with its log.
struct Outcome {
  core::Error error;
  std::string out, err;  // debug and info lines; warnings
};

class DockerEnvironmentTest : public ::testing::Test {
 protected:
  // Replaces both general sections and the host annotation, which becomes empty unless a name is
  // given. The client, runtime folder, tags and base fields keep what an earlier run left. The
  // prefix follows the type: docker gives docker_.
  void Configure(const std::string& type, std::optional<configuration::Configuration_GeneralDocker> docker,
                 bool addon = false, const std::string& hostname = "") {
    instance_.Type = type;
    configuration::Configuration_General general;
    general.Environment = type;
    general.Addon = addon;
    general.FieldsPrefix = type + "_";
    instance_.Configuration.General = general;
    instance_.Configuration.GeneralDocker = std::move(docker);
    instance_.Annotations.Host = hostname;
  }

  static configuration::Configuration_GeneralDocker Docker(std::string url, std::string root = "") {
    configuration::Configuration_GeneralDocker docker;
    docker.Url = std::move(url);
    docker.DockerRootFolder = std::move(root);
    // Long enough that a busy machine does not fail a test. Cases with a socket that never answers
    // override it with one second, since they sit the timeout out.
    docker.Timeout = std::chrono::seconds(30);
    return docker;
  }

  // The environment dies when this returns, so a test can check just what PreInitialize put into
  // the Instance, the returned error and the log. Use a local environment instead where its own
  // members matter.
  template <typename Env>
  Outcome Pre() {
    Env environment;
    // Set before the run, because some of the lines the tests look for are debug lines. The level
    // is global to the process and goes back to info below.
    core::log::SetLevel("debug");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o;
    o.error = environment.PreInitialize(instance_);
    // Both captures end before the caller asserts. GoogleTest allows one capture per stream at a
    // time, so one left open would break the next Pre.
    o.err = ::testing::internal::GetCapturedStderr();
    o.out = ::testing::internal::GetCapturedStdout();
    core::log::SetLevel("info");
    return o;
  }

  std::string Tag(const std::string& name) const {
    auto tags = instance_.InfoTagsSnapshot();
    auto it = tags.find(name);
    return it == tags.end() ? "<none>" : it->second.String();
  }
  std::string Field(const std::string& name) const {
    const pipeline::FieldValue* v = instance_.BaseFields.Find(name);
    return v == nullptr ? "<none>" : v->String();
  }

  // Declared before the Instance and so destroyed after it: the directory outlasts whatever the
  // Instance still holds in it.
  fernwick::testing::TempDir dir_;
  Instance instance_;
};

TEST_F(DockerEnvironmentTest, EngineFactsHostAndRuntimeFolder) {
  FakeDockerEngine engine(dir_.Path("docker.sock"), {.api_version = "1.52", .min_api_version = "1.44"});
  Configure("docker", Docker(engine.url(), "/var/lib/docker"));
  // Put there before the run to show that the engine's facts are added to the existing base fields
  // and do not replace them.
  instance_.BaseFields.V.emplace("cluster", "prod");

  Outcome o = Pre<docker::Environment>();
  ASSERT_TRUE(o.error.ok()) << o.error.message();
  ASSERT_NE(instance_.DockerClient, nullptr);
  EXPECT_THAT(o.out, HasSubstr("constructing HTTP docker client"));
  // Configure left the host empty, so this name can have come from the engine alone.
  EXPECT_EQ(instance_.Annotations.Host, "fake-docker-host");
  EXPECT_EQ(instance_.RuntimeFolder, "/var/lib/docker");
  EXPECT_EQ(Tag("kernel_version"), "6.1.0-18-amd64");
  EXPECT_EQ(Tag("docker_version"), "20.10.24");
  EXPECT_EQ(Tag("mem_total"), "8254734336");
  EXPECT_EQ(Tag("operating_system"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(Field("docker_version"), "20.10.24");
  EXPECT_EQ(Field("docker_labels"), "[zone=west tier=gold]");
  EXPECT_EQ(Field("cluster"), "prod");
  // An engine whose minimum is 1.44 answers: the version was asked for, not fixed.
  EXPECT_EQ(engine.paths(), (std::vector<std::string>{"/version", "/v1.51/info", "/v1.51/info"}));
}

TEST_F(DockerEnvironmentTest, AConfiguredHostNameStaysAndAbsentFactsAddNothing) {
  FakeDockerEngine engine(dir_.Path("docker.sock"));
  // Three ways for a fact to be absent: a zero memory total, an empty label list, and a kernel
  // version that is not in the answer at all.
  engine.SetInfo(R"({"Name":"engine-host","MemTotal":0,"Labels":[],"ServerVersion":"24.0.7"})");
  Configure("docker", Docker(engine.url()), false, "node-7");
  // Set beforehand to show that a fact missing from the answer leaves an existing tag alone and
  // does not blank it.
  instance_.SetInfoTag("kernel_version", "earlier");

  Outcome o = Pre<docker::Environment>();
  ASSERT_TRUE(o.error.ok()) << o.error.message();
  EXPECT_EQ(instance_.Annotations.Host, "node-7");
  EXPECT_EQ(Tag("mem_total"), "<none>");
  EXPECT_EQ(Tag("kernel_version"), "earlier");
  EXPECT_EQ(Field("docker_labels"), "<none>");
  EXPECT_EQ(Field("docker_version"), "24.0.7");
  EXPECT_EQ(engine.paths(), (std::vector<std::string>{"/version", "/v1.41/info"}));  // asked once only
}

// A Unix socket bound at `path`; it listens (and never accepts) unless `listening` is false, when it is
// closed at once and leaves its file behind, as an engine that ended does.
class UnixSocket {
 public:
  UnixSocket(const std::string& path, bool listening) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy is cut one byte short of the array, and the address starts zeroed, so the path
    // stays terminated. A path too long for a socket address would be bound under its shortened
    // name.
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
    if (listening) {
      // The kernel completes connections into the backlog without an accept. A client therefore
      // connects, sends its request and waits for an answer until its timeout, which is the hung
      // engine the tests need.
      EXPECT_EQ(::listen(fd_, 8), 0);
    } else {
      Close();
    }
  }
  ~UnixSocket() { Close(); }
  // Resetting the descriptor makes a second call harmless. The destructor runs after an early
  // close too, and by then the number could belong to another open file.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST_F(DockerEnvironmentTest, ASocketWithoutAnEngineFallsBackToTheDisk) {
  struct Case {
    std::string url;
    std::string root;
    std::string why;  // in the warning
  };
  const std::string socket = dir_.Path("absent.sock");
  const std::string stale = dir_.Path("stale.sock");
  const std::string hung = dir_.Path("hung.sock");
  UnixSocket left_behind(stale, /*listening=*/false);
  UnixSocket not_answering(hung, /*listening=*/true);
  const Case cases[] = {
      {"unix://" + socket, dir_.Path("docker"), ". stat "},
      {"unix://" + socket, "", ". stat "},
      {"unix://", "", ". stat "},
      {"unix://" + stale, dir_.Path("docker"), ". connect " + stale + ": "},
      {"unix://" + hung, dir_.Path("docker"), ". Get "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.root);
    // Cleared so that the check for a client below cannot pass on the one made for the previous
    // case.
    instance_.DockerClient = nullptr;
    configuration::Configuration_GeneralDocker docker = Docker(c.url, c.root);
    docker.Timeout = std::chrono::seconds(1);
    Configure("docker", docker);
    Outcome o = Pre<docker::Environment>();
    ASSERT_TRUE(o.error.ok()) << o.error.message();
    ASSERT_NE(instance_.DockerClient, nullptr);
    EXPECT_THAT(o.err, HasSubstr("Cannot use " + c.url + " to connect to docker" + c.why));
    // With an empty root the expected text stops after "records in ", so for those cases this
    // checks the wording and not the folder.
    EXPECT_THAT(o.err, HasSubstr("docker client: the on-disk records in " + c.root));
    EXPECT_THAT(o.out, HasSubstr("constructing file based docker client"));
    // Without an engine to ask, the host is this machine's own name.
    EXPECT_EQ(instance_.Annotations.Host, HostName());
    EXPECT_EQ(instance_.RuntimeFolder, c.root);
    EXPECT_EQ(Tag("operating_system"), "linux");
    EXPECT_EQ(Field("docker_version"), "<none>");
  }
  // Why a socket that is there is no engine yet.
  for (const auto& [path, why] : {std::pair{stale, ", as it refuses connections"},
                                  std::pair{hung, ", as it did not answer within 1s"}}) {
    Configure("docker", Docker("unix://" + path, dir_.Path("docker")));
    instance_.Configuration.GeneralDocker->Timeout = std::chrono::seconds(1);
    EXPECT_THAT(Pre<docker::Environment>().err,
                HasSubstr("until the engine answers at unix://" + path + why + "\n"));
  }
  // Only a Url makes the Engine API client; a root folder alone gets the disk client without a warning.
  Configure("docker", Docker("", dir_.Path("docker")));
  Outcome o = Pre<docker::Environment>();
  ASSERT_TRUE(o.error.ok()) << o.error.message();
  EXPECT_THAT(o.err, Not(HasSubstr("Cannot use")));
  EXPECT_THAT(o.out, HasSubstr("constructing file based docker client"));
}

TEST_F(DockerEnvironmentTest, TheShippedConfigurationTalksToAnEngineThatServesOnlyRecentVersions) {
  // Docker Engine 29 and later refuse every API version below 1.44.
  FakeDockerEngine engine(dir_.Path("docker.sock"), {.api_version = "1.52", .min_api_version = "1.44"});
  core::Result<configuration::Configuration> shipped =
      configuration::GetConfiguration(fernwick::testing::SourcePath("etc/fernwick.conf"), "", "docker", false);
  ASSERT_TRUE(shipped.ok()) << shipped.error().message();
  // Just the address is replaced. Timeouts, API versions and the other settings stay as shipped,
  // since they are what is under test.
  shipped->GeneralDocker->Url = engine.url();
  engine.PutContainer(std::string(64, 'a'), FakeDockerEngine::InspectRecord({.id = std::string(64, 'a')}));

  core::Result<docker::DockerClientPtr> client = docker::InitDockerClient(*shipped);
  ASSERT_TRUE(client.ok()) << client.error().message();
  core::Result<std::vector<pipeline::input::docker::client::ContainerPtr>> listed = (*client)->GetContainers();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(listed->size(), 1u);
  for (const auto& [name, section] : shipped->InputDockerApi) {
    // Each configured request goes out with its own section's version, so one that the engine no
    // longer serves shows up under that section's name.
    auto answer = (*client)->GetAPIRequest(section.ApiVersion, section.Path, section.Query);
    EXPECT_TRUE(answer.ok()) << name << ": " << answer.error().message();
  }
}

TEST_F(DockerEnvironmentTest, WhoFailsStartUpWithoutDocker) {
  // A file where the socket belongs that is no socket: the client is made, the daemon does not answer.
  const std::string dead = dir_.Path("dead.sock");
  // Creates an empty regular file. Unlike the absent and stale sockets of the fallback test, it
  // leads to an error and not to the disk client.
  std::ofstream(dead) << "";
  struct Case {
    std::string type;
    bool addon;
    std::optional<configuration::Configuration_GeneralDocker> docker;
    std::string message;
    bool fails;
  };
  // The outcome follows from type and addon: a docker instance that is no addon fails start-up,
  // while kubernetes, openshift or an addon logs the same message and goes on. A section with
  // neither Url nor root folder counts as no section.
  const Case cases[] = {
      {"docker", false, std::nullopt, "could not find docker configuration", true},
      {"docker", false, Docker("", ""), "could not find docker configuration", true},
      {"kubernetes", false, std::nullopt, "could not find docker configuration", false},
      {"docker", false, Docker("unix://" + dead), "failed to get docker hostname. ", true},
      {"docker", true, Docker("unix://" + dead), "failed to get docker hostname. ", false},
      {"openshift", false, Docker("unix://" + dead), "failed to get docker hostname. ", false},
      {"docker", false, Docker("ftp://[::1"), "failed to create new docker client. ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + (c.docker ? c.docker->Url : "no section"));
    Configure(c.type, c.docker, c.addon);
    instance_.RuntimeFolder = "";
    Outcome o = Pre<docker::Environment>();
    // Holds even where a client was made and the daemon then did not answer: a failed set-up
    // leaves no half-configured client for Initialize to pick up.
    EXPECT_EQ(instance_.DockerClient, nullptr);
    EXPECT_EQ(instance_.RuntimeFolder, "");
    if (c.fails) {
      ASSERT_FALSE(o.error.ok());
      // Just the beginning is compared, as the rest carries the text of the underlying error.
      EXPECT_THAT(o.error.message(), ::testing::StartsWith(c.message));
    } else {
      EXPECT_TRUE(o.error.ok()) << o.error.message();
      EXPECT_THAT(o.out, HasSubstr("failed to configure docker. " + c.message));
    }
  }
}

TEST_F(DockerEnvironmentTest, FactoriesAreRegisteredOncePerNameAndEachStartBeginsWithNone) {
  class Named final : public pipeline::watcher::Factory {
   public:
    explicit Named(std::string name) : name_(std::move(name)) {}
    // Returns an empty handler; these tests use the factory for its name alone and start no
    // watcher.
    core::Result<std::unique_ptr<pipeline::watcher::Handler>> Create(const pipeline::watcher::ObjectPtr&) override {
      return std::unique_ptr<pipeline::watcher::Handler>();
    }
    std::string_view Name() const override { return name_; }

   private:
    std::string name_;
  };
  docker::Environment environment;
  environment.RegisterFactory(std::make_shared<Named>("docker_logs"));
  environment.RegisterFactory(std::make_shared<Named>("docker_stats"));
  EXPECT_EQ(environment.DockerWatcherFactories.size(), 2u);
  // Registering a taken name ends the process with code 2. The death test does this in a child
  // process, so the map here keeps its two entries.
  EXPECT_EXIT(environment.RegisterFactory(std::make_shared<Named>("docker_logs")), ::testing::ExitedWithCode(2),
              "nil expected, have");

  Configure("kubernetes", std::nullopt);
  // A kubernetes instance passes without a Docker section, so the call succeeds and what remains
  // to see is that it emptied the map.
  ASSERT_TRUE(environment.PreInitialize(instance_).ok());
  EXPECT_TRUE(environment.DockerWatcherFactories.empty());
}

TEST_F(DockerEnvironmentTest, WindowsContainersTakeTheHostNameAndRefuseTheirStatistics) {
  FakeDockerEngine engine(dir_.Path("docker.sock"));
  Configure("wincontainers", Docker(engine.url(), "/var/lib/docker"));
  wincontainers::Environment environment;
  ASSERT_TRUE(environment.PreInitialize(instance_).ok());
  EXPECT_EQ(instance_.Annotations.Host, "fake-docker-host");
  EXPECT_EQ(Tag("docker_version"), "20.10.24");
  EXPECT_EQ(Field("docker_labels"), "[zone=west tier=gold]");
  // Its client is its own: no Docker input runs, and mount statistics stay off.
  EXPECT_EQ(instance_.DockerClient, nullptr);
  EXPECT_EQ(instance_.RuntimeFolder, "");

  core::metrics::Counter* enabled = core::metrics::GetCounter("wincontainers_configuration_stats_enabled");
  // A value the code would not write itself, so that the 0 below proves the disabled step stored
  // it.
  enabled->Store(7);
  EXPECT_TRUE(environment.Initialize(instance_).ok());
  EXPECT_EQ(enabled->Get(), 0);
  instance_.Configuration.InputWinContainersStats.emplace();
  instance_.Configuration.InputWinContainersStats->Disabled = true;
  EXPECT_TRUE(environment.Initialize(instance_).ok());
  EXPECT_EQ(enabled->Get(), 0);
  // Enabled, the step stores 1 before it builds the input, so the counter reads 1 although
  // Initialize then returns the error.
  instance_.Configuration.InputWinContainersStats->Disabled = false;
  core::Error err = environment.Initialize(instance_);
  EXPECT_EQ(err.message(), "failed to construct wincontainers stats input. not supported on non-windows builds");
  EXPECT_EQ(enabled->Get(), 1);

  Configure("wincontainers", std::nullopt);
  EXPECT_EQ(Pre<wincontainers::Environment>().error.message(), "could not find docker configuration");
}

}  // namespace
}  // namespace fernwick::environment
