/*
 * Decides whether a Docker container gets statistics and turns its settings into a started,
 * counted pipeline. IsRunning and HasOwnNetwork are free checks that look only at the container's
 * data. The factory works from settings fixed at construction: Plan gives a route or nothing,
 * Fields the event fields, and Start a handler for a built pipeline. Start does not consult Plan,
 * so a disabled section has to be caught by calling Plan first.
 */
#include "pipeline/input/docker/watcher/factories/stats_factory.h"

#include "core/log/log.h"

namespace fernwick::pipeline::input::docker::watcher::factories {

bool IsRunning(const client::ContainerInfo& info) {
  if (!info.Running) core::log::Debug().Printf("container is not running {}", info.ID);
  return info.Running;
}

bool HasOwnNetwork(const client::ContainerInfo& info, std::string_view what) {
  // Tested before the address, so a container with neither pid nor IP is logged for its pid only.
  if (info.Pid == 0) {
    core::log::Debug().Printf("cannot monitor {} for container with pid=0. container {}", what, info.ID);
    return false;
  }
  if (info.IP.empty()) {
    core::log::Debug().Printf(
        "container does not have attached IP, running without or on host network. container {}", info.ID);
    return false;
  }
  return true;
}

StatsFactory::StatsFactory(PipelineBuilder pipelineBuilder, const EventFields& fields,
                           EventAnnotations annotations, core::Duration interval,
                           std::shared_ptr<output::Factory> outputFactory, core::Clock& clock,
                           std::string_view rate)
    // The sources of Docker's statistics name docker, whatever the environment.
    : s_(pipeline::watcher::factories::NewStatsSettings("docker", std::move(pipelineBuilder), fields,
                                                        std::move(annotations), interval,
                                                        std::move(outputFactory))),
      clock_(clock),
      live_(rate) {}

std::optional<pipeline::watcher::factories::StatsPipelinePlan> StatsFactory::Plan(
    const client::ContainerInfo& info, const DefinitionStats& section) const {
  // An unset flag counts as false: only an explicit true stops the plan.
  if (section.Disabled.value_or(false)) {
    core::log::Debug().Printf("disabled for {}", info.ID);
    return std::nullopt;
  }
  return s_.Route(section,
                  pipeline::watcher::factories::DefaultStatsSource(s_.product, "container", info.ID));
}

EventFields StatsFactory::Fields(const client::ContainerInfo& info) const {
  // Works on a clone because the base fields serve the next container too and must not pick up
  // this one's.
  EventFields fields = s_.fields.Clone();
  fields.Merge(info.Fields);
  return fields;
}

core::Result<std::unique_ptr<pipeline::watcher::Handler>> StatsFactory::Start(PipelineBuilder builder,
                                                                              std::shared_ptr<Input> input,
                                                                              std::string pipelineName,
                                                                              std::string handlerName,
                                                                              std::function<void()> onClose) {
  // A failed build returns here, before live_ is involved and without running onClose, so whatever
  // onClose would release stays with the caller.
  FW_ASSIGN_OR_RETURN(std::shared_ptr<StreamCloser> built,
                      pipeline::watcher::factories::StartStatsPipeline(std::move(builder), std::move(input),
                                                                       std::move(pipelineName), clock_));
  return live_.Start(std::move(handlerName), {std::move(built)}, std::move(onClose));
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories
