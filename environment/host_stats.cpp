// The host-level statistics pipelines: host cgroup statistics (with the instance's system information and
// cgroup root, which the container statistics of the environments use too) and the usage of the file
// system that holds the runtime folder. The network-interface, socket-table and process statistics are not
// in this build: a section that switches them on is told about once, at start-up.
#include "core/contract/contract.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/instance.h"
#include "pipeline/input/system/cgroup/input.h"
#include "pipeline/input/system/mounts/path_input.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::environment {
namespace {

namespace system = pipeline::input::system;

// A copy of the instance's base fields, with its host base fields over them.
pipeline::EventFields HostFields(const Instance& instance) {
  pipeline::EventFields fields = instance.BaseFields.Clone();
  if (instance.HostBaseFields) fields.Merge(*instance.HostBaseFields);
  return fields;
}

// A statistics step whose input is not in this build: a section that switches it on is told, once.
void NotBuilt(const Instance& instance, bool enabled, const char* section, const char* counter) {
  core::metrics::GetCounter(instance.Type + counter)->Store(0);
  if (enabled) {
    core::log::Warn().Printf(
        "[{}] is enabled, but this build does not collect it yet: the section is ignored", section);
  }
}

}  // namespace

core::Error Instance::SetupHostStats() {
  const std::optional<configuration::Configuration_InputSystem>& section = Configuration.InputSystem;
  const bool host = section && section->DisabledHost && !*section->DisabledHost;
  const bool cgroup = section && section->DisabledCgroup && !*section->DisabledCgroup;
  const bool proc = Configuration.InputProc && !Configuration.InputProc->Disabled;
  if (host || cgroup || proc) {
    const std::string& path_proc = section ? section->PathProc : Configuration.InputProc->PathProc;
    core::Result<std::shared_ptr<system::Info>> info = system::NewSystemInfo(path_proc, clock_);
    if (!info.ok()) {
      core::log::Debug().Printf("failed to create system info. {}", info.error());
      return info.error();
    }
    SystemInfo = std::move(*info);
  }
  if (host || cgroup) CgroupRoot = system::cgroup::NewRoot(SystemInfo, section->PathCgroups, clock_);

  core::metrics::Counter* enabled = core::metrics::GetCounter(Type + "_configuration_host_stats_enabled");
  if (!host) {
    core::log::Debug().Printf("stats are disabled");
    enabled->Store(0);
    return {};
  }
  enabled->Store(1);
  pipeline::PipelineBuilder builder =
      pipeline::NewPipelineBuilder("stats-host").SetOutputBuilder(OutputFactory->Get(section->OutputHost));
  core::Result<std::unique_ptr<system::cgroup::CgroupCollector>> root_cgroup =
      CgroupRoot->Resolve("/", std::nullopt);
  if (!root_cgroup.ok()) return root_cgroup.error();
  pipeline::EventAnnotations annotations;
  annotations.Source = section->SourceHost;
  annotations.Type = section->TypeHost;
  annotations.Index = section->IndexHost;
  annotations.Host = Annotations.Host;
  core::Result<std::shared_ptr<pipeline::Input>> input =
      system::cgroup::NewInputForHost(SystemInfo, std::move(*root_cgroup), std::move(annotations),
                                      section->StatsInterval, HostFields(*this), "");
  if (!input.ok()) {
    core::log::Debug().Printf("failed to create cgroup root input. {}", input.error());
    return input.error();
  }
  core::Result<std::unique_ptr<pipeline::Pipeline>> built =
      builder.SetInput(*input).WithClock(clock_).Build();
  if (!built.ok()) {
    core::log::Debug().Printf("failed to create cgroup root pipeline. {}", built.error());
    return built.error();
  }
  std::shared_ptr<pipeline::Pipeline> running = std::move(*built);
  AddCloser(100, "stats-host", [running] { return running->Close(); });
  return {};
}

core::Error Instance::SetupHostNetworkStats() {
  const auto& section = Configuration.InputNetworkStats;
  NotBuilt(*this, section && !section->Disabled, "input.net_stats", "_configuration_host_net_stats_enabled");
  return {};
}

core::Error Instance::SetupHostNetworkSocketTable() {
  const auto& section = Configuration.InputNetworkSocketTable;
  NotBuilt(*this, section && !section->Disabled, "input.net_socket_table",
           "_configuration_host_net_sock_table_enabled");
  return {};
}

core::Error Instance::InitProcStats() {
  const auto& section = Configuration.InputProc;
  NotBuilt(*this, section && !section->Disabled, "input.proc_stats", "_configuration_proc_stats_enabled");
  return {};
}

core::Error Instance::setupMountStats() {
  const std::optional<configuration::Configuration_InputMount>& section = Configuration.InputMount;
  core::metrics::Counter* enabled = core::metrics::GetCounter(Type + "_configuration_mount_enabled");
  if (!section || section->Disabled) {
    core::log::Debug().Printf("mount disabled");
    enabled->Store(0);
    return {};
  }
  if (RuntimeFolder.empty()) {
    core::log::Warn().Printf("runtime folder is not set. cannot setup mount_stats");
    return {};
  }
  enabled->Store(1);
  core::contract::NotNil(OutputFactory);
  pipeline::PipelineBuilder builder =
      pipeline::NewPipelineBuilder("mountstats").SetOutputBuilder(OutputFactory->Get(section->Output));
  pipeline::EventAnnotations annotations;
  annotations.Type = section->Type;
  annotations.Index = section->Index;
  annotations.Host = Annotations.Host;
  core::Result<std::shared_ptr<pipeline::Input>> input = system::mounts::NewPathInput(
      std::move(annotations), section->StatsInterval, BaseFields, RuntimeFolder, Type + ".mount.", clock_);
  if (!input.ok()) return input.error();
  core::Result<std::unique_ptr<pipeline::Pipeline>> built =
      builder.SetInput(*input).WithClock(clock_).Build();
  if (!built.ok()) {
    core::log::Debug().Printf("failed to create input proc builder. {}", built.error());
    return core::Wrap(built.error(), "failed to construct proc stats pipeline. {}", built.error());
  }
  std::shared_ptr<pipeline::Pipeline> running = std::move(*built);
  AddCloser(100, "mountstats", [running] { return running->Close(); });
  return {};
}

}  // namespace fernwick::environment
