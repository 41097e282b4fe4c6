// The Docker environment's statistics set-up: which sections turn which per-container factories on, and
// the enrichment pipe it hands to the process statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "environment/docker/environment.h"
#include "pipeline/input/docker/watcher/factories/procstats/enrich_pipe.h"
#include "testing/system_fakes.h"
#include "testing/recording_output.h"

namespace fernwick::environment::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lists the keys in the map's own order, which is by key and not by time of insertion: SetupAll
// runs the network step before the socket table step, yet "container_net_socket_table" comes out
// ahead of "container_net_stats".
std::vector<std::string> Names(const Environment& e) {
  std::vector<std::string> out;
  for (const auto& entry : e.DockerWatcherFactories) out.push_back(entry.first);
  return out;
}

// Counters are found by name, apart from any instance or environment, so a value stays until the
// next set-up step stores over it.
int64_t Counter(const char* name) { return core::metrics::GetCounter(name)->Get(); }

class DockerStatsSetupTest : public ::testing::Test {
 protected:
  DockerStatsSetupTest() {
    instance_.Type = "docker";
    instance_.OutputFactory = pipeline::output::NewFactory({{"", fernwick::testing::RecordingOutput::Acknowledging()}});
    instance_.IPResolver = pipeline::input::system::netsockettable::NewIPResolver();
    // The cgroup root stands on a fake tree, so these tests do not depend on the cgroups of the
    // machine they run on.
    instance_.CgroupRoot = pipeline::input::system::cgroup::NewRoot(
        std::make_shared<pipeline::input::system::fakes::FakeInfo>(), tree_.path());
  }
  // Runs the three steps through member pointers on the same environment and stops at the first
  // one that fails. Factories of an earlier call are still in the map at the next call.
  core::Error SetupAll() {
    for (auto step : {&Environment::setupStats, &Environment::setupNetStats, &Environment::setupNetSocketTable}) {
      FW_RETURN_IF_ERROR((environment_.*step)(instance_));
    }
    return core::Error();
  }

  pipeline::input::system::fakes::Tree tree_;
  Instance instance_;
  Environment environment_;
};

// Takes one instance through three configurations: no sections, then network statistics and socket
// table on, then only container statistics on.
TEST_F(DockerStatsSetupTest, EachSectionTurnsItsFactoryOn) {
  ASSERT_TRUE(SetupAll().ok());
  EXPECT_THAT(Names(environment_), IsEmpty());
  EXPECT_EQ(Counter("docker_configuration_stats_enabled"), 0);
  EXPECT_EQ(Counter("docker_configuration_netstats_enabled"), 0);
  EXPECT_EQ(Counter("docker_configuration_net_sock_table_enabled"), 0);

  // Without disabled.cgroup, container statistics stay off whatever the older key said.
  configuration::Configuration_InputSystem system;
  system.Disabled = false;
  instance_.Configuration.InputSystem = system;
  instance_.Configuration.InputNetworkStats.emplace();
  instance_.Configuration.InputNetworkSocketTable.emplace();
  ASSERT_TRUE(SetupAll().ok());
  EXPECT_THAT(Names(environment_), ElementsAre("container_net_socket_table", "container_net_stats"));
  EXPECT_EQ(Counter("docker_configuration_stats_enabled"), 0);
  EXPECT_EQ(Counter("docker_configuration_netstats_enabled"), 1);
  EXPECT_EQ(Counter("docker_configuration_net_sock_table_enabled"), 1);

  // Emptied so that the next list shows only what the following SetupAll adds.
  environment_.DockerWatcherFactories.clear();
  instance_.Configuration.InputSystem->DisabledCgroup = false;
  // The section is still present here; it is the Disabled flag that has to keep the factory out.
  instance_.Configuration.InputNetworkStats->Disabled = true;
  instance_.Configuration.InputNetworkSocketTable->Disabled = true;
  ASSERT_TRUE(SetupAll().ok());
  EXPECT_THAT(Names(environment_), ElementsAre("container_stats"));
  EXPECT_EQ(Counter("docker_configuration_stats_enabled"), 1);
  EXPECT_EQ(Counter("docker_configuration_netstats_enabled"), 0);
}

TEST_F(DockerStatsSetupTest, ProcessStatisticsGainTheEnrichmentPipe) {
  // An absent section and a disabled one must both succeed and leave no pipe and no factory
  // behind.
  ASSERT_TRUE(environment_.setupProcStats(instance_).ok());  // no section
  configuration::Configuration_InputProc proc;
  proc.Disabled = true;
  instance_.Configuration.InputProc = proc;
  ASSERT_TRUE(environment_.setupProcStats(instance_).ok());
  EXPECT_THAT(instance_.ProcStatPipes, IsEmpty());
  EXPECT_THAT(Names(environment_), IsEmpty());

  instance_.Configuration.InputProc->Disabled = false;
  // The output name and the container filter end up in the enrichment pipe, where the end of the
  // test reads them back as IsDevNull and Filter.
  instance_.Configuration.InputProc->OutputCgroup = "DevNull";
  configuration::Configuration_GeneralDocker docker;
  docker.ContainersCgroupFilter = *core::Regexp::Compile("^/docker/");
  instance_.Configuration.GeneralDocker = docker;
  ASSERT_TRUE(environment_.setupProcStats(instance_).ok());
  EXPECT_THAT(Names(environment_), ElementsAre("procstats"));
  // An ASSERT, because the element at index 0 is taken next.
  ASSERT_EQ(instance_.ProcStatPipes.size(), 1u);
  // The instance holds its pipes by their base type, so a cast is needed to reach the fields; it
  // gives null if the pipe is of another kind.
  auto* pipe = dynamic_cast<pipeline::input::docker::watcher::factories::procstats::EnrichPipe*>(
      instance_.ProcStatPipes[0].get());
  ASSERT_NE(pipe, nullptr);
  EXPECT_TRUE(pipe->IsDevNull);  // every process of no running container is dropped
  EXPECT_EQ(pipe->Filter->String(), "^/docker/");
}

// Process statistics are switched on here, yet PreInitialize has to succeed with a null client and
// add neither the pipe nor the factory.
TEST_F(DockerStatsSetupTest, WithoutADockerClientThereIsNoEnrichment) {
  instance_.Type = "kubernetes";
  instance_.Configuration.InputProc.emplace();
  ASSERT_TRUE(environment_.PreInitialize(instance_).ok());  // no Docker configured: Docker is switched off
  EXPECT_EQ(instance_.DockerClient, nullptr);
  EXPECT_THAT(instance_.ProcStatPipes, IsEmpty());
  EXPECT_THAT(Names(environment_), IsEmpty());
}

}  // namespace
}  // namespace fernwick::environment::docker
