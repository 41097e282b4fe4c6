// The per-container statistics factories: cgroup statistics, network interfaces and socket tables, each
// from its section, and the enrichment of process statistics with the containers' fields and routing.
#include "core/contract/contract.h"
#include "core/log/log.h"
#include "environment/containers/log_settings.h"
#include "environment/containers/setup_step.h"
#include "environment/containers/stats_settings.h"
#include "environment/docker/environment.h"
#include "pipeline/input/docker/watcher/factories/containerstats/factory.h"
#include "pipeline/input/docker/watcher/factories/netsockettable/factory.h"
#include "pipeline/input/docker/watcher/factories/netstats/factory.h"
#include "pipeline/input/docker/watcher/factories/procstats/factory.h"

namespace fernwick::environment::docker {
namespace {

namespace factories = pipeline::input::docker::watcher::factories;
using containers::FactoryResult;
using containers::Register;
using containers::SectionAnnotations;
using containers::StatsPipelineBuilder;
using containers::StepEnabled;

// No filter means that containers are not narrowed by cgroup; an absent Docker section gives the
// same result as a section without one.
std::optional<core::Regexp> ContainersCgroupFilter(const Instance& instance) {
  const std::optional<configuration::Configuration_GeneralDocker>& docker = instance.Configuration.GeneralDocker;
  return docker ? docker->ContainersCgroupFilter : std::nullopt;
}

}  // namespace

// Builds the factory for the containers' cgroup statistics. Events go to the section's Output,
// while source, type and index come from its cgroup settings; OutputCgroup is not used here.
core::Error Environment::setupStats(Instance& instance) {
  const std::optional<configuration::Configuration_InputSystem>& section = instance.Configuration.InputSystem;
  // Start-up copies the older Disabled into an unset disabled.cgroup; unset still means off.
  const bool on = section && section->DisabledCgroup && !*section->DisabledCgroup;
  if (!StepEnabled("docker_configuration_stats_enabled", on, "stats disabled")) return core::Error();
  pipeline::PipelineBuilder builder = StatsPipelineBuilder(instance, "stats", section->Output);
  // The instance makes the cgroup root whenever cgroup statistics are on.
  core::contract::NotNil(instance.CgroupRoot.get());
  // Works on a clone, because the next line adds a field that belongs to container statistics
  // alone. Written into BaseFields, it would reach the other factories, which are given those
  // fields as they are.
  pipeline::EventFields fields = instance.BaseFields.Clone();
  // The field's name follows the instance type, so docker gives docker_stats_object = container. A
  // value already there under that name is replaced.
  fields.V.insert_or_assign(instance.Type + "_stats_object", std::string("container"));
  FactoryResult factory = factories::containerstats::NewFactory(
      std::move(builder), instance.CgroupRoot, ContainersCgroupFilter(instance), fields,
      SectionAnnotations(instance, section->SourceCgroup, section->TypeCgroup, section->IndexCgroup),
      section->StatsInterval, instance.OutputFactory, instance.clock());
  return Register(*this, std::move(factory), "failed to construct system stats factory. ");
}

// Goes by the plain Disabled flag, so a section that is present and not disabled is on. Its
// factory reads from the section's own proc path and gets the unchanged base fields.
core::Error Environment::setupNetStats(Instance& instance) {
  const std::optional<configuration::Configuration_InputNetwork>& section = instance.Configuration.InputNetworkStats;
  if (!StepEnabled("docker_configuration_netstats_enabled", section && !section->Disabled, "net stats disabled")) {
    return core::Error();
  }
  pipeline::PipelineBuilder builder = StatsPipelineBuilder(instance, "netstats", section->Output);
  FactoryResult factory = factories::netstats::NewFactory(
      std::move(builder), section->PathProc, instance.BaseFields,
      SectionAnnotations(instance, section->Source, section->Type, section->Index), section->StatsInterval,
      instance.OutputFactory, instance.clock());
  return Register(*this, std::move(factory), "failed to construct net stats factory. ");
}

// Set up like the network statistics, with two more inputs: the instance's address resolver, which
// must be in place before Initialize runs, and the section's Group setting.
core::Error Environment::setupNetSocketTable(Instance& instance) {
  const std::optional<configuration::Configuration_InputSocketTable>& section =
      instance.Configuration.InputNetworkSocketTable;
  if (!StepEnabled("docker_configuration_net_sock_table_enabled", section && !section->Disabled,
               "net socket table disabled")) {
    return core::Error();
  }
  pipeline::PipelineBuilder builder = StatsPipelineBuilder(instance, "net-sock-table", section->Output);
  FactoryResult factory = factories::netsockettable::NewFactory(
      std::move(builder), section->PathProc, instance.BaseFields,
      SectionAnnotations(instance, section->Source, section->Type, section->Index), section->StatsInterval,
      instance.IPResolver, instance.OutputFactory, section->Group, instance.clock());
  return Register(*this, std::move(factory), "failed to construct net sock table factory factory. ");
}

// Not one of the steps of Initialize. The pipe it adds has to be in ProcStatPipes before the
// instance sets up its process statistics, which the engine test does between PreInitialize and
// Initialize.
core::Error Environment::setupProcStats(Instance& instance) {
  const std::optional<configuration::Configuration_InputProc>& section = instance.Configuration.InputProc;
  // Returns without a log line or a counter, unlike the steps that go through StepEnabled.
  if (!section || section->Disabled) return core::Error();
  // Gets the section's cgroup output, index and source, so that processes in containers can be
  // routed apart from the host's own.
  core::Result<factories::procstats::FactoryAndPipe> made = factories::procstats::NewFactory(
      ContainersCgroupFilter(instance), section->OutputCgroup, section->IndexCgroup, section->SourceCgroup);
  if (!made.ok()) {
    // Logged here as well because the error is returned as it is, without the text that says which
    // step failed.
    core::log::Debug().Printf("failed to construct proc stats factory. {}", made.error());
    return made.error();
  }
  // The call yields two halves: the factory joins the watcher's map, where a name already taken
  // ends the process, and the pipe goes to the instance. Both are handed over only once creation
  // has succeeded, so a failure leaves neither behind.
  RegisterFactory(std::move(made->factory));
  instance.ProcStatPipes.push_back(std::move(made->pipe));
  return core::Error();
}

}  // namespace fernwick::environment::docker
