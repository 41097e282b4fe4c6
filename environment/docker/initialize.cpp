// Initialize of the Docker environment: the Docker inputs and per-container factories in a fixed order,
// then the container watcher; and the two log factories' set-up.
#include <chrono>

#include "core/contract/contract.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/containers/log_settings.h"
#include "environment/containers/setup_step.h"
#include "environment/docker/environment.h"
#include "pipeline/input/docker/client/disk/client.h"
#include "pipeline/input/docker/watcher/factories/applogs/factory.h"
#include "pipeline/input/docker/watcher/factories/containerlogs/factory.h"
#include "pipeline/input/docker/watcher/provider.h"

namespace fernwick::environment::docker {
namespace {

using namespace std::chrono_literals;
namespace factories = pipeline::input::docker::watcher::factories;
using containers::ApplicationLogsSettings;
using containers::ContainerLogsSettings;
using containers::General;
using containers::KeepWatcher;
using containers::Register;
using containers::SetFileInputDefaults;
using containers::StepEnabled;

// What the watcher's factories do the moment an event tells that a container started: they take hold of
// what they will read (its log), for a container whose name the watcher follows; and its on-disk record is
// read, in case the engine removes the container before it answers its inspect.
pipeline::input::docker::watcher::StartHooks OnContainerStart(
    const Instance& instance, const std::vector<std::shared_ptr<pipeline::watcher::Factory>>& factories,
    const std::optional<core::Regexp>& name_filter) {
  pipeline::input::docker::watcher::StartHooks hooks;
  const configuration::Configuration& c = instance.Configuration;
  // Reading GeneralDocker unchecked rests on setupWatcher calling DockerWindow first, which
  // returns an error when the section is absent. Without a root folder no record reader is set.
  if (!c.GeneralDocker->DockerRootFolder.empty()) {
    const configuration::Configuration_General& general = General(instance);
    hooks.records = pipeline::input::docker::client::disk::NewClient(
        c.GeneralDocker->DockerRootFolder, general.FieldsPrefix, general.AnnotationsSubdomain);
  }
  // Captures copies, because the hook outlives the locals of setupWatcher. The shared pointers
  // keep the factories alive for as long as the hook exists.
  hooks.hold = [factories, name_filter](const pipeline::input::docker::watcher::ContainerEvent& event) {
    // An event without a name cannot be judged by the filter, so it is let through and the
    // factories prepare for that container anyway.
    if (name_filter && !event.name.empty() && !name_filter->MatchString(event.name)) return;
    for (const std::shared_ptr<pipeline::watcher::Factory>& factory : factories)
      factory->Anticipate(event.id);
  };
  return hooks;
}

}  // namespace

// Gives four fifths of the Docker timeout: 10s becomes 8s. An absent section counts as a zero
// timeout and ends in the same error.
core::Result<core::Duration> DockerWindow(const configuration::Configuration& configuration) {
  const core::Duration timeout =
      configuration.GeneralDocker ? configuration.GeneralDocker->Timeout : core::Duration::zero();
  // Multiplies before dividing, in whole nanoseconds, so little is lost to truncation. A timeout
  // of 1ns gives 8 / 10 = 0, which is why the result is tested and not the timeout.
  const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout) * 8 / 10;
  if (window == core::Duration::zero()) return core::Error("general docker configuration cannot have 0 timeout");
  return std::chrono::duration_cast<core::Duration>(window);
}

// Succeeds without doing anything when PreInitialize left no client. The set-up steps register
// their factories in this object, and setupWatcher must come last because it copies the map: a
// factory registered later would not be watched. The first error ends the sequence.
core::Error Environment::Initialize(Instance& instance) {
  if (instance.DockerClient == nullptr) return core::Error();
  FW_RETURN_IF_ERROR(initDockerEventsCollection(instance));
  FW_RETURN_IF_ERROR(initDockerAPICollection(instance));
  FW_RETURN_IF_ERROR(setupStats(instance));
  FW_RETURN_IF_ERROR(setupNetStats(instance));
  FW_RETURN_IF_ERROR(setupNetSocketTable(instance));
  FW_RETURN_IF_ERROR(setupApplicationLogs(instance));
  FW_RETURN_IF_ERROR(setupContainerLogs(instance));
  if (instance.Type == "docker") FW_RETURN_IF_ERROR(instance.InitPrometheusCollection(nullptr));
  return setupWatcher(instance);
}

core::Error Environment::setupContainerLogs(Instance& instance) {
  const configuration::Configuration& c = instance.Configuration;
  // An absent section and a disabled one are treated alike. StepEnabled also keeps the named
  // counter, 1 for on and 0 for off, and logs the given text when off.
  if (!StepEnabled("docker_configuration_container_logs_enabled",
                   c.InputContainerFiles && !c.InputContainerFiles->Disabled, "container logs disabled")) {
    return core::Error();
  }
  core::contract::NotNil(instance.OutputFactory.get());
  // Counts the configured patterns, disabled ones included: three patterns with one disabled store
  // 3.
  core::metrics::GetCounter("docker_configuration_pipe_join_patterns")
      ->Store(static_cast<int64_t>(c.PipeJoinPatterns.size()));
  return Register(*this,
                  factories::containerlogs::NewFactory(ContainerLogsSettings(instance), instance.clock(),
                                                       defaultLogDriver_),
                  "failed to construct container logs factory. ");
}

core::Error Environment::setupApplicationLogs(Instance& instance) {
  const configuration::Configuration& c = instance.Configuration;
  if (!StepEnabled("docker_configuration_application_logs_enabled",
                   c.InputApplicationLogs && !c.InputApplicationLogs->Disabled, "app logs disabled")) {
    return core::Error();
  }
  core::contract::NotNil(instance.OutputFactory.get());
  pipeline::watcher::factories::applogs::AppLogSettings s = ApplicationLogsSettings(instance);
  // The limits shared with container logs come from their section.
  static const configuration::Configuration_InputContainerFiles kNoFiles;
  // Must run before the settings are moved into the factory below. The container section supplies
  // the limits even when it is disabled, as its presence alone is tested here.
  SetFileInputDefaults(s, s, General(instance), c.InputContainerFiles ? *c.InputContainerFiles : kNoFiles);
  return Register(*this, factories::applogs::NewFactory(std::move(s), instance.clock()),
                  "failed to construct docker application logs factory. ");
}

core::Error Environment::setupWatcher(Instance& instance) {
  // Checked before the timeout is looked at, so an instance with nothing to watch starts even when
  // its timeout would give a zero window.
  if (DockerWatcherFactories.empty()) {
    core::log::Debug().Printf("no watcher factories added");
    return core::Error();
  }
  std::vector<std::shared_ptr<pipeline::watcher::Factory>> factories;
  for (const auto& entry : DockerWatcherFactories) factories.push_back(entry.second);
  FW_ASSIGN_OR_RETURN(core::Duration window, DockerWindow(instance.Configuration));
  const std::optional<core::Regexp>& name_filter = instance.Configuration.GeneralDocker->ContainersNameFilter;
  // The hook takes its copy of the factories here, before the next statement moves the list into
  // the watcher. Swapping the two would leave the hook with an empty list. Hook and watcher get
  // the same name filter, so logs are not held for names the watcher skips.
  std::shared_ptr<pipeline::watcher::Provider> provider = pipeline::input::docker::watcher::NewProvider(
      instance.DockerClient, window, OnContainerStart(instance, factories, name_filter), instance.clock());
  return KeepWatcher(instance,
                     pipeline::watcher::New("docker_watcher", std::move(provider), name_filter,
                                            std::move(factories), instance.clock()),
                     "failed to construct docker watcher. ", 300, "dockerwatcher");
}

}  // namespace fernwick::environment::docker
