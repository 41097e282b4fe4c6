// What the Docker statistics factories (cgroup, network interfaces, socket table) share: which containers
// get statistics, and a factory base that plans, starts and counts one container's statistics pipeline
// from the container's own settings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/definition.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/factories/stats_pipeline.h"
#include "pipeline/watcher/live_handlers.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher::factories {

// Whether the container runs; logs at debug level when it does not.
bool IsRunning(const client::ContainerInfo& info);
// Whether the container's network namespace is its own to read: it has a main process and an address (a
// container of the host network has none). Logs why not at debug level; `what` names the statistics.
bool HasOwnNetwork(const client::ContainerInfo& info, std::string_view what);

// The common part of the statistics factories: their settings, the pipeline of one container from its
// settings, and the handler of a built pipeline.
class StatsFactory : public pipeline::watcher::Factory {
 protected:
  StatsFactory(PipelineBuilder pipelineBuilder, const EventFields& fields, EventAnnotations annotations,
               core::Duration interval, std::shared_ptr<output::Factory> outputFactory, core::Clock& clock,
               std::string_view rate);

  // The container's pipeline by `section`, whose unset source is "/docker/container/<id>" on every
  // environment; none when the section is disabled (logged at debug level) or routed to the discard output.
  std::optional<pipeline::watcher::factories::StatsPipelinePlan> Plan(const client::ContainerInfo& info,
                                                                      const DefinitionStats& section) const;
  // The base fields with the container's over them.
  EventFields Fields(const client::ContainerInfo& info) const;
  // Builds the pipeline named `pipelineName`; its handler, named `handlerName`, closes it and then runs
  // `onClose` (may be empty) and counts the handler down.
  core::Result<std::unique_ptr<pipeline::watcher::Handler>> Start(PipelineBuilder builder,
                                                                  std::shared_ptr<Input> input,
                                                                  std::string pipelineName,
                                                                  std::string handlerName,
                                                                  std::function<void()> onClose = {});

  const pipeline::watcher::factories::StatsSettings s_;
  core::Clock& clock_;

 private:
  const pipeline::watcher::LiveHandlers live_;
};

}  // namespace fernwick::pipeline::input::docker::watcher::factories
