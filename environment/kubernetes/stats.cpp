// The statistics set-ups of the Kubernetes environment: the pods' cgroup statistics, the interface counters
// and socket tables of their network namespaces (with the global watcher that names the cluster's addresses
// in the IP resolver), and the enrichment of the host's process statistics with the pods' containers.
#include "core/contract/contract.h"
#include "core/log/log.h"
#include "environment/containers/log_settings.h"
#include "environment/containers/setup_step.h"
#include "environment/containers/stats_settings.h"
#include "environment/kubernetes/environment.h"
#include "pipeline/input/kube/global_watcher.h"
#include "pipeline/input/kube/watcher/factories/netsockettable/factory.h"
#include "pipeline/input/kube/watcher/factories/netstats/factory.h"
#include "pipeline/input/kube/watcher/factories/podstats/factory.h"
#include "pipeline/input/kube/watcher/factories/procstats/factory.h"

namespace fernwick::environment::kubernetes {
namespace {

namespace factories = pipeline::input::kube::watcher::factories;
using containers::SectionAnnotations;
using containers::StepEnabled;
using containers::StatsPipelineBuilder;
using FactoryResult = core::Result<std::shared_ptr<pipeline::watcher::Factory>>;

// Shutdown closes the global watcher with the inputs.
constexpr int kGlobalWatcherOrder = 100;

const configuration::Configuration_GeneralKubernetes& KubernetesSection(const Instance& instance) {
  static const configuration::Configuration_GeneralKubernetes kNone;
  return instance.Configuration.GeneralKubernetes ? *instance.Configuration.GeneralKubernetes : kNone;
}

}  // namespace

core::Error Environment::setupStats(Instance& instance) {
  const std::optional<configuration::Configuration_InputSystem>& section = instance.Configuration.InputSystem;
  // Start-up copies the older Disabled into an unset disabled.cgroup; unset still means off.
  const bool on = section && section->DisabledCgroup && !*section->DisabledCgroup;
  if (!StepEnabled(instance.Type + "_configuration_stats_enabled", on, "stats disabled"))
    return core::Error();
  pipeline::PipelineBuilder builder = StatsPipelineBuilder(instance, "stats", section->Output);
  // The instance makes the cgroup root whenever cgroup statistics are on.
  core::contract::NotNil(instance.CgroupRoot.get());
  const configuration::Configuration_GeneralKubernetes& k = KubernetesSection(instance);
  FactoryResult factory = factories::podstats::NewFactory(
      instance.Type, instance.CgroupRoot, k.PodsCgroupFilter, k.ContainersCgroupFilter, std::move(builder),
      instance.BaseFields,
      SectionAnnotations(instance, section->SourceCgroup, section->TypeCgroup, section->IndexCgroup),
      section->StatsInterval, instance.OutputFactory, instance.clock());
  if (!factory.ok()) return factory.error();
  RegisterFactory(std::move(*factory));
  return core::Error();
}

core::Error Environment::setupNetStats(Instance& instance) {
  const std::optional<configuration::Configuration_InputNetwork>& section =
      instance.Configuration.InputNetworkStats;
  if (!StepEnabled(instance.Type + "_configuration_netstats_enabled", section && !section->Disabled,
                    "net stats disabled")) {
    return core::Error();
  }
  pipeline::PipelineBuilder builder = StatsPipelineBuilder(instance, "netstats", section->Output);
  FactoryResult factory = factories::netstats::NewFactory(
      instance.Type, section->PathProc, std::move(builder), instance.BaseFields,
      SectionAnnotations(instance, section->Source, section->Type, section->Index), section->StatsInterval,
      instance.OutputFactory, instance.clock());
  if (!factory.ok()) return factory.error();
  RegisterFactory(std::move(*factory));
  return core::Error();
}

core::Error Environment::setupNetSocketTable(Instance& instance) {
  const std::optional<configuration::Configuration_InputSocketTable>& section =
      instance.Configuration.InputNetworkSocketTable;
  if (!StepEnabled(instance.Type + "_configuration_net_sock_table_enabled", section && !section->Disabled,
                    "net socket table disabled")) {
    return core::Error();
  }
  pipeline::PipelineBuilder builder = StatsPipelineBuilder(instance, "net-sock-table", section->Output);
  // Registered at once, so that shutdown ends its watches whatever happens next. Shutdown lets the watcher
  // go once it is closed, which waits for its tasks and hangs up its connections.
  std::shared_ptr<pipeline::input::kube::GlobalWatcher> watcher =
      pipeline::input::kube::NewGlobalWatcher(KubeClient, instance.IPResolver, instance.clock());
  instance.AddCloser(kGlobalWatcherOrder, "global-watcher", [watcher]() mutable {
    core::Error err = watcher->Close();
    watcher.reset();
    return err;
  });
  FactoryResult factory = factories::netsockettable::NewFactory(
      instance.Type, section->PathProc, std::move(builder), instance.BaseFields,
      SectionAnnotations(instance, section->Source, section->Type, section->Index), section->StatsInterval,
      instance.IPResolver, instance.OutputFactory, section->Group, instance.clock());
  if (!factory.ok()) return factory.error();
  RegisterFactory(std::move(*factory));
  return core::Error();
}

core::Error Environment::initProcStats(Instance& instance) {
  const std::optional<configuration::Configuration_InputProc>& section = instance.Configuration.InputProc;
  if (!section || section->Disabled) return core::Error();
  core::Result<factories::procstats::FactoryAndPipe> made =
      factories::procstats::NewFactory(KubernetesSection(instance).ContainersCgroupFilter,
                                       section->OutputCgroup, section->IndexCgroup, section->SourceCgroup);
  if (!made.ok()) return made.error();
  RegisterFactory(std::move(made->factory));
  // After the Docker environment's pipe, which PreInitialize ran before.
  instance.ProcStatPipes.push_back(std::move(made->pipe));
  return core::Error();
}

}  // namespace fernwick::environment::kubernetes
