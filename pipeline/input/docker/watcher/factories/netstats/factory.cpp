/*
 * Builds the handler whose pipeline polls the interface counters of a container's main process.
 * Create goes through its refusals first (wrong type, not running or no network of its own, no
 * plan) and only then makes the input and hands it to Start together with the plan's builder. The
 * factory itself keeps nothing per container, so a refusal at any step has nothing to undo.
 */
#include "pipeline/input/docker/watcher/factories/netstats/factory.h"

#include <fmt/format.h>

#include "core/filepath/filepath.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/input/docker/watcher/factories/stats_factory.h"
#include "pipeline/input/system/netstats/input.h"

namespace fernwick::pipeline::input::docker::watcher::factories::netstats {
namespace {

using client::ContainerInfo;
using pipeline::watcher::Handler;
using pipeline::watcher::factories::StatsPipelinePlan;

class Factory final : public StatsFactory {
 public:
  Factory(PipelineBuilder pipelineBuilder, std::string procPath, const EventFields& fields,
          EventAnnotations annotations, core::Duration interval, std::shared_ptr<output::Factory> outputFactory,
          core::Clock& clock)
      : StatsFactory(std::move(pipelineBuilder), fields, std::move(annotations), interval, std::move(outputFactory),
                     clock, "docker_container_net_stats_handlers_rate"),
        procPath_(std::move(procPath)) {}

  std::string_view Name() const override { return "container_net_stats"; }

  core::Result<std::unique_ptr<Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    const auto* info = dynamic_cast<const ContainerInfo*>(object.get());
    if (info == nullptr) return core::Error("invalid type");
    // Skipping is reported as an ok result with a null handler; an error is kept for objects of
    // the wrong type and for a pipeline that fails to start.
    if (!IsRunning(*info) || !HasOwnNetwork(*info, "net stats")) return std::unique_ptr<Handler>();
    std::optional<StatsPipelinePlan> plan = Plan(*info, info->GetConfiguration().NetStats);
    // Without a plan there is no handler at all. The socket table factory differs here, since it
    // still has addresses to look after.
    if (!plan) return std::unique_ptr<Handler>();
    // The kernel shows under a process's net directory the interfaces of that process's namespace,
    // so "/proc/42/net/dev" read from the host lists the container's interfaces and not the
    // host's.
    const std::string path = core::filepath::Join(procPath_, fmt::format("{}/net/dev", info->Pid));
    std::shared_ptr<Input> input = *system::netstats::NewNetStatsInput(
        std::move(plan->annotations), s_.interval, Fields(*info), path, "", clock_);
    return Start(std::move(plan->builder), std::move(input), "container-netstats-" + info->ID,
                 fmt::format("docker_container_netstats({})", info->ID));
  }

 private:
  const std::string procPath_;
};

}  // namespace

core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(PipelineBuilder pipelineBuilder,
                                                                     std::string procPath, const EventFields& fields,
                                                                     EventAnnotations annotations,
                                                                     core::Duration interval,
                                                                     std::shared_ptr<output::Factory> outputFactory,
                                                                     core::Clock& clock) {
  return std::shared_ptr<pipeline::watcher::Factory>(
      std::make_shared<Factory>(std::move(pipelineBuilder), std::move(procPath), fields, std::move(annotations),
                                interval, std::move(outputFactory), clock));
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::netstats
