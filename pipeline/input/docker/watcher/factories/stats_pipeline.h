// What the Docker statistics factories (cgroup, network interfaces, socket table) share: the routing and
// builder of one container's statistics pipeline from the container's own settings, and the count of live
// handlers recorded in a rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/metrics/metrics.h"
#include "core/result.h"
#include "pipeline/definition.h"
#include "pipeline/event_annotations.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher::factories {

// The container's statistics pipeline before its input is set.
struct StatsPipelinePlan {
  PipelineBuilder builder;
  EventAnnotations annotations;
};

// Whether the container runs; logs at debug level when it does not.
bool IsRunning(const client::ContainerInfo& info);
// Whether the container's network namespace is its own to read: it has a main process and an address (a
// container of the host network has none). Logs why not at debug level; `what` names the statistics.
bool HasOwnNetwork(const client::ContainerInfo& info, std::string_view what);

// The source of a container's statistics when the section names none: "/docker/container/<id>", on every
// environment.
EventAnnotations ContainerStatsAnnotations(const EventAnnotations& defaults, std::string_view id);

// The builder with the output `section` names, and `annotations` with the section's routing over them; none
// when that output is the discard output. Whether the section is disabled is the caller's to check.
std::optional<StatsPipelinePlan> RouteStatsPipeline(const DefinitionStats& section,
                                                    const PipelineBuilder& base, EventAnnotations annotations,
                                                    const output::Factory& outputs);

// RouteStatsPipeline, and none when the section is disabled (logged at debug level).
std::optional<StatsPipelinePlan> PlanStatsPipeline(const client::ContainerInfo& info,
                                                   const DefinitionStats& section,
                                                   const PipelineBuilder& base, EventAnnotations annotations,
                                                   const output::Factory& outputs);

// The number of live handlers of one factory, every change recorded into a rate that several factories may
// share. Copies share the count, so that on-close actions may outlive the factory.
class LiveHandlers {
 public:
  explicit LiveHandlers(std::string_view rate)
      : count_(std::make_shared<std::atomic<int64_t>>(0)), rate_(core::metrics::GetRate(rate)) {}

  void Up() const { rate_->Value(count_->fetch_add(1) + 1); }
  void Down() const { rate_->Value(count_->fetch_sub(1) - 1); }
  // Down, as an on-close action.
  std::function<void()> DownOnClose() const {
    return [self = *this] { self.Down(); };
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> count_;
  core::metrics::Rate* rate_;
};

// The common part of the statistics factories: their settings, the pipeline of one container from its
// settings, and the handler of a built pipeline.
class StatsFactory : public pipeline::watcher::Factory {
 protected:
  StatsFactory(PipelineBuilder pipelineBuilder, const EventFields& fields, EventAnnotations annotations,
               core::Duration interval, std::shared_ptr<output::Factory> outputFactory, core::Clock& clock,
               std::string_view rate);

  // PlanStatsPipeline with the factory's builder and annotations.
  std::optional<StatsPipelinePlan> Plan(const client::ContainerInfo& info,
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

  const PipelineBuilder pipelineBuilder_;
  const EventFields fields_;
  const EventAnnotations annotations_;
  const core::Duration interval_;
  const std::shared_ptr<output::Factory> outputFactory_;
  core::Clock& clock_;

 private:
  const LiveHandlers live_;
};

}  // namespace fernwick::pipeline::input::docker::watcher::factories
