/*
 * Turns a container record into a running statistics pipeline over the container's cgroup.
 * NewFactory hands out the factory; its Create checks the record, asks the base class for a plan
 * from the container's stats settings, builds a cgroup input and passes it with the plan's builder
 * to Start. The factory's own two fields are const, and each input gets them as they were given at
 * construction.
 */
#include "pipeline/input/docker/watcher/factories/containerstats/factory.h"

#include <fmt/format.h>

#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/input/docker/watcher/factories/stats_factory.h"
#include "pipeline/input/system/cgroup/input.h"

namespace fernwick::pipeline::input::docker::watcher::factories::containerstats {
namespace {

using client::ContainerInfo;
using pipeline::watcher::Handler;
using pipeline::watcher::factories::StatsPipelinePlan;

class Factory final : public StatsFactory {
 public:
  Factory(PipelineBuilder pipelineBuilder, std::shared_ptr<system::cgroup::Root> root,
          std::optional<core::Regexp> filter, const EventFields& fields, EventAnnotations annotations,
          core::Duration interval, std::shared_ptr<output::Factory> outputFactory, core::Clock& clock)
      : StatsFactory(std::move(pipelineBuilder), fields, std::move(annotations), interval, std::move(outputFactory),
                     clock, "docker_container_stats_handlers_rate"),
        root_(std::move(root)),
        filter_(std::move(filter)) {}

  std::string_view Name() const override { return "container_stats"; }

  // Has three outcomes: an error for an object of another type, a successful null when there is
  // nothing to measure, or what Start returns. Callers must therefore test the handler as well as
  // the result.
  core::Result<std::unique_ptr<Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    // The cast of a null object also gives null, so it ends in the same error as a wrong type.
    const auto* info = dynamic_cast<const ContainerInfo*>(object.get());
    if (info == nullptr) return core::Error("invalid type");
    // Tested before the plan, so the settings of a container that is not running are never
    // consulted.
    if (!IsRunning(*info)) return std::unique_ptr<Handler>();
    std::optional<StatsPipelinePlan> plan = Plan(*info, info->GetConfiguration().Stats);
    if (!plan) return std::unique_ptr<Handler>();
    // The input finds the cgroup itself at its polls, so a container whose group appears late is still seen.
    std::shared_ptr<Input> input =
        *system::cgroup::NewInput(root_, info->ID, filter_, std::move(plan->annotations), s_.interval,
                                  Fields(*info), "", 0, 0, 0, 0, true, clock_);
    // Only the plan's annotations were moved into the input, so its builder is still whole here.
    // For the id "abc" the names are "container-stats-abc" and "docker_container_stats(abc)".
    return Start(std::move(plan->builder), std::move(input), "container-stats-" + info->ID,
                 fmt::format("docker_container_stats({})", info->ID));
  }

 private:
  // Shared by the inputs of all containers, each of which takes its own reference.
  const std::shared_ptr<system::cgroup::Root> root_;
  const std::optional<core::Regexp> filter_;
};

}  // namespace

core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    PipelineBuilder pipelineBuilder, std::shared_ptr<system::cgroup::Root> root, std::optional<core::Regexp> filter,
    const EventFields& fields, EventAnnotations annotations, core::Duration interval,
    std::shared_ptr<output::Factory> outputFactory, core::Clock& clock) {
  return std::shared_ptr<pipeline::watcher::Factory>(
      std::make_shared<Factory>(std::move(pipelineBuilder), std::move(root), std::move(filter), fields,
                                std::move(annotations), interval, std::move(outputFactory), clock));
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::containerstats
