// The log set-ups of the Kubernetes environment: the pods' container logs (both runtimes) and the
// application logs of their volumes, each registered as a per-pod factory of the pod watcher.
#include "core/contract/contract.h"
#include "core/metrics/metrics.h"
#include "environment/containers/log_settings.h"
#include "environment/containers/setup_step.h"
#include "environment/kubernetes/environment.h"
#include "pipeline/input/docker/watcher/factories/containerlogs/factory.h"
#include "pipeline/input/kube/watcher/factories/applogs/factory.h"
#include "pipeline/input/kube/watcher/factories/containerlogs/factory.h"

namespace fernwick::environment::kubernetes {
namespace {

namespace dockerfactories = pipeline::input::docker::watcher::factories;
namespace kubefactories = pipeline::input::kube::watcher::factories;
namespace kit = pipeline::watcher::factories;

}  // namespace

// Registers one factory for the container logs of both runtimes: the Docker factory is made first
// and handed over inside the settings of the other. A missing or disabled section counts as
// success with nothing registered, and a factory that cannot be made gives its error to the
// caller.
core::Error Environment::initContainerLogs(Instance& instance) {
  const configuration::Configuration& c = instance.Configuration;
  // The section is tested before it is dereferenced, so a configuration without one simply counts
  // as off. For the type kubernetes the metric is kubernetes_configuration_container_logs_enabled.
  if (!containers::StepEnabled(instance.Type + "_configuration_container_logs_enabled",
                               c.InputContainerFiles && !c.InputContainerFiles->Disabled, "container logs disabled")) {
    return core::Error();
  }
  // Checked only past the switch, so an instance with container logs off needs no output factory.
  core::contract::NotNil(instance.OutputFactory.get());
  core::metrics::GetCounter(instance.Type + "_configuration_join_patterns_count")
      ->Store(static_cast<int64_t>(c.PipeJoinPatterns.size()));

  // The same settings for both, but for where the logs are and the default source.
  kubefactories::containerlogs::FactorySettings s;
  // The cast limits the assignment to the shared base part of s. It has to come before the lines
  // below, which change single settings afterwards.
  static_cast<kit::containerlogs::ContainerLogSettings&>(s) = containers::ContainerLogsSettings(instance);
  s.root = c.InputContainerFiles->CriOPath;
  // A CRI-O container's default source is its path, never the section's.
  s.annotations.Source.clear();

  // The settings are built a second time, so the Docker factory keeps the source that was just
  // cleared in s. On failure the macro returns here, before anything is registered.
  FW_ASSIGN_OR_RETURN(s.dockerFactory,
                      containers::Constructed(dockerfactories::containerlogs::NewFactory(
                                                  containers::ContainerLogsSettings(instance), instance.clock()),
                                              "failed to construct container logs factory. "));
  return containers::Register(*this, kubefactories::containerlogs::NewFactory(std::move(s), instance.clock()),
                              "failed to construct container logs factory. ");
}

// Works like initContainerLogs, but with a single factory that also needs the API client, so
// KubeClient has to be set before this runs.
core::Error Environment::setupApplicationLogs(Instance& instance) {
  const configuration::Configuration& c = instance.Configuration;
  if (!containers::StepEnabled(instance.Type + "_configuration_app_logs_enabled",
                               c.InputApplicationLogs && !c.InputApplicationLogs->Disabled, "app logs disabled")) {
    return core::Error();
  }
  core::contract::NotNil(instance.OutputFactory.get());
  // The dereference holds because the step above has already returned for a missing section.
  const configuration::Configuration_InputApplicationLogs& app = *c.InputApplicationLogs;

  kubefactories::applogs::FactorySettings s;
  // Fills the shared base part first; the fields set below come on top of it.
  static_cast<kit::applogs::AppLogSettings&>(s) = containers::ApplicationLogsSettings(instance);
  s.kubeClient = KubeClient;
  // Without the section kubeletRoot keeps the default of FactorySettings.
  if (c.GeneralKubernetes) s.kubeletRoot = c.GeneralKubernetes->VolumesRootDir;
  s.defaultSamplingPercent = app.SamplingPercent;
  s.defaultSamplingKey = app.SamplingKey;
  // The configured size is turned into a plain signed count of bytes per second.
  s.defaultThruputPerSecond = static_cast<int64_t>(app.ThruputPerSecond.bytes());
  s.defaultTooOldEvents = app.TooOldEvents;
  s.defaultTooNewEvents = app.TooNewEvents;

  return containers::Register(*this, kubefactories::applogs::NewFactory(std::move(s), instance.clock()),
                              "failed to construct kubernetes application logs factory. ");
}

}  // namespace fernwick::environment::kubernetes
