// The host-level statistics pipelines: host cgroup statistics (with the instance's system information and
// cgroup root, which the container statistics of the environments use too), network-interface counters,
// the socket table, per-process statistics and the usage of the file system that holds the runtime folder.
#include "core/contract/contract.h"
#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/instance.h"
#include "pipeline/input/system/cgroup/input.h"
#include "pipeline/input/system/mounts/path_input.h"
#include "pipeline/input/system/netsockettable/input.h"
#include "pipeline/input/system/netstats/input.h"
#include "pipeline/input/system/proc/input.h"
#include "pipeline/output/multi/multi.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::environment {
namespace {

namespace system = pipeline::input::system;

// A copy of the instance's base fields, with its host base fields over them.
pipeline::EventFields HostFields(const Instance& instance) {
  // Works on a clone because BaseFields itself also goes, without the host's fields, to the
  // process and mount statistics. With cluster=c1 and region=r1 as base and cluster=host-cluster
  // as host field, the result has cluster=host-cluster and region=r1.
  pipeline::EventFields fields = instance.BaseFields.Clone();
  if (instance.HostBaseFields) fields.Merge(*instance.HostBaseFields);
  return fields;
}

// The host annotations of a statistics step: source, type, index and the instance's host.
pipeline::EventAnnotations HostAnnotations(const Instance& instance, std::string source, std::string type,
                                           std::string index) {
  // Output is not set here, so an event goes to its pipeline's own output unless a pipe names
  // another one later.
  pipeline::EventAnnotations annotations;
  annotations.Source = std::move(source);
  annotations.Type = std::move(type);
  annotations.Index = std::move(index);
  annotations.Host = instance.Annotations.Host;
  return annotations;
}

// Publishes in the step's counter whether it builds its pipeline; returns `on`.
bool Enabled(const Instance& instance, const char* counter, bool on) {
  // The instance's type is the prefix: "linux" gives "linux_configuration_host_stats_enabled".
  // Storing 0 as well as 1 keeps an older value from surviving a set-up that is now off.
  core::metrics::GetCounter(instance.Type + counter)->Store(on ? 1 : 0);
  return on;
}

// The step's pipeline runs until shutdown closes it with the other inputs.
void CloseAtShutdown(Instance& instance, std::string name, std::unique_ptr<pipeline::Pipeline> built) {
  // The closer's lambda shares ownership, which keeps the pipeline alive after the set-up step has
  // returned.
  std::shared_ptr<pipeline::Pipeline> running = std::move(built);
  instance.AddCloser(100, std::move(name), [running] { return running->Close(); });
}

}  // namespace

// Makes the shared parts first and the host pipeline last, so that SystemInfo and CgroupRoot exist
// even when host statistics are off. It has to run before InitProcStats, which requires
// SystemInfo.
core::Error Instance::SetupHostStats() {
  const std::optional<configuration::Configuration_InputSystem>& section = Configuration.InputSystem;
  // An unset switch counts as off: only an explicit false turns host or cgroup statistics on.
  // Process statistics differ, as there a present section that is not disabled is enough.
  const bool host = section && section->DisabledHost && !*section->DisabledHost;
  const bool cgroup = section && section->DisabledCgroup && !*section->DisabledCgroup;
  const bool proc = Configuration.InputProc && !Configuration.InputProc->Disabled;
  if (host || cgroup || proc) {
    // A present system section decides the proc path, even when only process statistics are on.
    // Without that section host and cgroup are both false, so proc must be true and InputProc can
    // be dereferenced.
    const std::string& path_proc = section ? section->PathProc : Configuration.InputProc->PathProc;
    core::Result<std::shared_ptr<system::Info>> info = system::NewSystemInfo(path_proc, clock_);
    if (!info.ok()) {
      core::log::Debug().Printf("failed to create system info. {}", info.error());
      return info.error();
    }
    SystemInfo = std::move(*info);
  }
  // Either flag implies that the section is present, so it is read without another check. Process
  // statistics alone make no cgroup root.
  if (host || cgroup) {
    CgroupRoot = system::cgroup::NewRoot(SystemInfo, section->PathCgroups, clock_);
    // Said once here: the lookups that find nothing on such a host say so only at debug level, at every poll.
    if (system::cgroup::IsCgroupV2Only(section->PathCgroups))
      core::log::Warn().Printf("{}", system::cgroup::kCgroupV2Only);
  }

  // The counter speaks for the host pipeline only. With just cgroup statistics on it becomes 0,
  // although the system information and the root were made above.
  if (!Enabled(*this, "_configuration_host_stats_enabled", host)) {
    core::log::Debug().Printf("stats are disabled");
    return {};
  }
  pipeline::PipelineBuilder builder =
      pipeline::NewPipelineBuilder("stats-host").SetOutputBuilder(OutputFactory->Get(section->OutputHost));
  // "/" is the root group, so the figures cover the whole host and not one container.
  core::Result<std::unique_ptr<system::cgroup::CgroupCollector>> root_cgroup =
      CgroupRoot->Resolve("/", std::nullopt);
  if (!root_cgroup.ok()) return root_cgroup.error();
  core::Result<std::shared_ptr<pipeline::Input>> input = system::cgroup::NewInputForHost(
      SystemInfo, std::move(*root_cgroup),
      HostAnnotations(*this, section->SourceHost, section->TypeHost, section->IndexHost),
      section->StatsInterval, HostFields(*this), "");
  // A failure from here on leaves SystemInfo and CgroupRoot set but registers no closer, since
  // only a built pipeline reaches CloseAtShutdown.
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
  CloseAtShutdown(*this, "stats-host", std::move(*built));
  return {};
}

// Independent of SetupHostStats: it needs only its own section, the output registry and the clock.
// The source is fixed to "/", whatever the section's Source says.
core::Error Instance::SetupHostNetworkStats() {
  const std::optional<configuration::Configuration_InputNetwork>& section = Configuration.InputNetworkStats;
  if (!Enabled(*this, "_configuration_host_net_stats_enabled", section && !section->Disabled)) {
    core::log::Debug().Printf("net stats are disabled");
    return {};
  }
  pipeline::PipelineBuilder builder =
      pipeline::NewPipelineBuilder("net-stats-host").SetOutputBuilder(OutputFactory->Get(section->Output));
  // Reads through process 1, for example /proc/1/net/dev. On Linux /proc/net shows the network
  // namespace of the reading process, so inside a container that path would give the container's
  // interfaces; process 1 of a mounted host proc directory gives the host's.
  core::Result<std::shared_ptr<pipeline::Input>> input = system::netstats::NewNetStatsInput(
      HostAnnotations(*this, "/", section->Type, section->Index), section->StatsInterval, HostFields(*this),
      core::filepath::Join(section->PathProc, "1/net/dev"), "", clock_);
  if (!input.ok()) return input.error();
  core::Result<std::unique_ptr<pipeline::Pipeline>> built =
      builder.SetInput(*input).WithClock(clock_).Build();
  if (!built.ok()) {
    core::log::Debug().Printf("failed to create net stats host pipeline. {}", built.error());
    return built.error();
  }
  // The closer's name differs from the pipeline's, which is "net-stats-host".
  CloseAtShutdown(*this, "network-stats-host", std::move(*built));
  return {};
}

// Follows the same path as the network statistics, but hands over the whole "1/net" directory
// instead of a single file, together with the resolver that supplies names for addresses.
core::Error Instance::SetupHostNetworkSocketTable() {
  const std::optional<configuration::Configuration_InputSocketTable>& section =
      Configuration.InputNetworkSocketTable;
  if (!Enabled(*this, "_configuration_host_net_sock_table_enabled", section && !section->Disabled)) {
    core::log::Debug().Printf("net stats are disabled");
    return {};
  }
  pipeline::PipelineBuilder builder = pipeline::NewPipelineBuilder("net-sock-table-host")
                                          .SetOutputBuilder(OutputFactory->Get(section->Output));
  core::Result<std::shared_ptr<pipeline::Input>> input = system::netsockettable::NewNetSocketTableInput(
      HostAnnotations(*this, "/", section->Type, section->Index), section->StatsInterval, HostFields(*this),
      core::filepath::Join(section->PathProc, "1/net"), IPResolver, section->Group, clock_);
  if (!input.ok()) return input.error();
  core::Result<std::unique_ptr<pipeline::Pipeline>> built =
      builder.SetInput(*input).WithClock(clock_).Build();
  if (!built.ok()) {
    core::log::Debug().Printf("failed to create net sock table host pipeline. {}", built.error());
    return built.error();
  }
  CloseAtShutdown(*this, "network-socket-table-host", std::move(*built));
  return {};
}

// Call this after SetupHostStats and after the environments have filled ProcStatPipes: the pipes
// are taken over here, and one added later would not be part of the pipeline.
core::Error Instance::InitProcStats() {
  const std::optional<configuration::Configuration_InputProc>& section = Configuration.InputProc;
  if (!Enabled(*this, "_configuration_proc_stats_enabled", section && !section->Disabled)) {
    core::log::Debug().Printf("proc stats disabled");
    return {};
  }
  // SetupHostStats makes the system information whenever process statistics are on.
  core::contract::NotNil(SystemInfo);
  // The multi output starts from OutputHost but lets each event go elsewhere: a pipe that sets the
  // event's Output annotation to "splunk::other" sends it there instead.
  pipeline::PipelineBuilder builder =
      pipeline::NewPipelineBuilder("procstats")
          .SetOutput(pipeline::output::multi::New(section->OutputHost, OutputFactory));
  // The environments' enrichment pipes say which container a process belongs to, and where its event goes.
  for (const std::shared_ptr<pipeline::Pipe>& pipe : ProcStatPipes) builder = builder.AddPipe(pipe);
  // Passes BaseFields and not HostFields, so these events lack the host's own fields. Without a
  // general section the clock tick value is 0. The prefix shapes the metric names, as in
  // "linux.process.cpu_user_percent".
  core::Result<std::shared_ptr<pipeline::Input>> input = system::proc::NewProcStatsInput(
      SystemInfo, HostAnnotations(*this, section->SourceHost, section->Type, section->IndexHost),
      section->StatsInterval, section->PathProc, BaseFields,
      Configuration.General ? Configuration.General->ClkTck : 0, section->IncludeSystemThreads,
      Type + ".process.", clock_);
  if (!input.ok()) {
    core::log::Debug().Printf("failed to create input proc. {}", input.error());
    return core::Wrap(input.error(), "failed to construct proc stats input. {}", input.error());
  }
  core::Result<std::unique_ptr<pipeline::Pipeline>> built =
      builder.SetInput(*input).WithClock(clock_).Build();
  if (!built.ok()) {
    core::log::Debug().Printf("failed to create input proc builder. {}", built.error());
    return core::Wrap(built.error(), "failed to construct proc stats pipeline. {}", built.error());
  }
  CloseAtShutdown(*this, "procstats", std::move(*built));
  return {};
}

// Does not use Enabled because there is a third outcome besides on and off: a section that is on
// while the runtime folder is missing.
core::Error Instance::setupMountStats() {
  const std::optional<configuration::Configuration_InputMount>& section = Configuration.InputMount;
  core::metrics::Counter* enabled = core::metrics::GetCounter(Type + "_configuration_mount_enabled");
  if (!section || section->Disabled) {
    core::log::Debug().Printf("mount disabled");
    enabled->Store(0);
    return {};
  }
  // A missing folder is a warning and not an error, so the caller carries on. The counter is not
  // written on this path and keeps its former value.
  if (RuntimeFolder.empty()) {
    core::log::Warn().Printf("runtime folder is not set. cannot setup mount_stats");
    return {};
  }
  enabled->Store(1);
  core::contract::NotNil(OutputFactory);
  pipeline::PipelineBuilder builder =
      pipeline::NewPipelineBuilder("mountstats").SetOutputBuilder(OutputFactory->Get(section->Output));
  // Measures the file system that holds RuntimeFolder. Like the process statistics it carries the
  // plain base fields, and its metric names start with the type, as in "linux.mount.total".
  core::Result<std::shared_ptr<pipeline::Input>> input = system::mounts::NewPathInput(
      HostAnnotations(*this, "", section->Type, section->Index), section->StatsInterval, BaseFields,
      RuntimeFolder, Type + ".mount.", clock_);
  if (!input.ok()) return input.error();
  core::Result<std::unique_ptr<pipeline::Pipeline>> built =
      builder.SetInput(*input).WithClock(clock_).Build();
  if (!built.ok()) {
    core::log::Debug().Printf("failed to create input proc builder. {}", built.error());
    return core::Wrap(built.error(), "failed to construct proc stats pipeline. {}", built.error());
  }
  CloseAtShutdown(*this, "mountstats", std::move(*built));
  return {};
}

}  // namespace fernwick::environment
