// What the pod statistics factories (cgroups, interface counters, socket tables) share: the default source
// of a pod's or a container's statistics, the start of one pipeline, and the whole per-pod road of the two
// factories that read a pod's network namespace through its containers' processes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/definition.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/watcher/factories/stats_pipeline.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/live_handlers.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::kube::watcher::factories {

// "/<product>/<kind>/<id>", such as /kubernetes/pod/<uid> or /kubernetes/container/<id>.
std::string DefaultStatsSource(std::string_view product, std::string_view kind, std::string_view id);

// Builds and starts the pipeline over `input`, named `name`. The error is "failed to build pipeline. %s".
core::Result<std::shared_ptr<StreamCloser>> StartStatsPipeline(PipelineBuilder builder,
                                                               std::shared_ptr<Input> input, std::string name,
                                                               core::Clock& clock);

// What every pod statistics factory is made of.
struct PodStatsSettings {
  std::string product;                  // the environment type
  PipelineBuilder pipelineBuilder{""};  // its output is the section's
  EventFields fields;                   // the factory's own copy of the base fields
  EventAnnotations annotations;         // an empty source is each pipeline's default source
  core::Duration interval{};
  std::shared_ptr<output::Factory> outputFactory;

  // The builder with the output `section` names, and the annotations with `defaultSource` for an empty
  // source and the section's routing over them; none when that output is the discard output.
  std::optional<docker::watcher::factories::StatsPipelinePlan> Route(const DefinitionStats& section,
                                                                     std::string defaultSource) const;
};

// The settings over a copy of `fields`.
PodStatsSettings NewPodStatsSettings(std::string product, PipelineBuilder pipelineBuilder,
                                     const EventFields& fields, EventAnnotations annotations,
                                     core::Duration interval, std::shared_ptr<output::Factory> outputFactory);

// What tells the network-namespace factories apart: the rate of their live pipelines, the kind in their
// pipelines' names "<product>-container-<pipelineKind>-<pod uid>" and their handlers' prefix, as in
// "<handlerPrefix>(<pod uid>)".
struct PodNetworkKind {
  std::string rate;
  std::string pipelineKind;
  std::string handlerPrefix;
};

// For each running pod off the host network, one pipeline per container that has a main process, reading
// below <procPath>/<pid>/ what the container's process sees of its network namespace. A container's
// settings (`Section`) may disable its pipeline, route it (the discard output builds none) and override its
// annotations. A pipeline that fails to build is logged and skipped; the pod's other containers are served.
class PodNetworkFactory : public pipeline::watcher::Factory {
 public:
  core::Result<std::unique_ptr<pipeline::watcher::Handler>> Create(
      const pipeline::watcher::ObjectPtr& object) final;

 protected:
  // `procPath` is the proc file system's root.
  PodNetworkFactory(PodStatsSettings settings, std::string procPath, PodNetworkKind kind, core::Clock& clock);

  // The container's settings of this kind of statistics.
  virtual const DefinitionStats& Section(const Definition& definition) const = 0;
  // The input of one container; `processDir` is <procPath>/<pid>.
  virtual std::shared_ptr<Input> NewInput(const Definition& definition, EventAnnotations annotations,
                                          const EventFields& fields, const std::string& processDir) const = 0;

  const PodStatsSettings s_;
  const std::string procPath_;
  const PodNetworkKind kind_;
  core::Clock& clock_;

 private:
  pipeline::watcher::LiveHandlers live_;
};

}  // namespace fernwick::pipeline::input::kube::watcher::factories
