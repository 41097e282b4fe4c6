/*
 * Connects to the Docker daemon to settle the host name, and turns down the container statistics
 * input when the configuration asks for it. PreInitialize keeps the client and fills the
 * instance's host annotation; Initialize uses neither and decides from the configuration section
 * alone.
 */
#include "environment/wincontainers/environment.h"

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/docker/environment.h"

namespace fernwick::environment::wincontainers {
namespace {

// Windows container statistics come from the Windows host compute service, which Linux does not have.
core::Error NewStatsInput() { return core::Error("not supported on non-windows builds", core::ErrorKind::kUnsupported); }

}  // namespace

core::Error Environment::PreInitialize(Instance& instance) {
  instance_ = &instance;
  core::Result<docker::DockerClientPtr> client = docker::ConnectDockerClient(instance);
  if (!client.ok()) return client.error();
  DockerClient = std::move(*client);
  // A host name that is already set wins, and the daemon is not queried; only an empty one makes a
  // failed query an error.
  if (instance.Annotations.Host.empty()) {
    core::Result<pipeline::input::docker::client::DaemonInfo> info = DockerClient->GetDaemonInfo();
    if (!info.ok()) {
      core::log::Debug().Printf("failed to get daemon info. {}", info.error());
      return info.error();
    }
    instance.Annotations.Host = info->Name;
  }
  return core::Error();
}

core::Error Environment::Initialize(Instance& instance) {
  core::metrics::Counter* enabled = core::metrics::GetCounter("wincontainers_configuration_stats_enabled");
  const auto& section = instance.Configuration.InputWinContainersStats;
  // A missing section counts as disabled: the metric reads 0 and the call succeeds.
  if (!section || section->Disabled) {
    enabled->Store(0);
    return core::Error();
  }
  // Set before the input is tried, so 1 means configured, not running: NewStatsInput always
  // returns kUnsupported.
  enabled->Store(1);
  core::log::Debug().Printf("Input win containers is enabled");
  core::Error err = NewStatsInput();
  core::log::Debug().Printf("failed to create new win containers stats input. {}", err);
  return core::Wrap(err, "failed to construct wincontainers stats input. {}", err);
}

}  // namespace fernwick::environment::wincontainers
