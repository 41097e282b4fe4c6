// What the statistics factories of every runtime share, per container or pod: their settings, the default
// source of one container's or pod's statistics, the routing of its pipeline by its own settings, and the
// start of that pipeline.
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
#include "pipeline/output/factory.h"
#include "pipeline/pipe.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::pipeline::watcher::factories {

// One container's or pod's statistics pipeline before its input is set.
struct StatsPipelinePlan {
  PipelineBuilder builder;
  EventAnnotations annotations;
};

// "/<product>/<kind>/<id>", such as /kubernetes/pod/<uid> or /docker/container/<id>.
std::string DefaultStatsSource(std::string_view product, std::string_view kind, std::string_view id);

// What every statistics factory is made of.
struct StatsSettings {
  std::string product;                  // the environment type; names default sources and pipelines
  PipelineBuilder pipelineBuilder{""};  // its output is the section's
  EventFields fields;                   // the factory's own copy of the base fields
  EventAnnotations annotations;         // an empty source is each pipeline's default source
  core::Duration interval{};
  std::shared_ptr<output::Factory> outputFactory;

  // The builder with the output `section` names, and the annotations with `defaultSource` for an empty
  // source and the section's routing over them; none when that output is the discard output. Whether the
  // section is disabled is the caller's to check.
  std::optional<StatsPipelinePlan> Route(const DefinitionStats& section, std::string defaultSource) const;
};

// The settings over a copy of `fields`.
StatsSettings NewStatsSettings(std::string product, PipelineBuilder pipelineBuilder,
                               const EventFields& fields, EventAnnotations annotations,
                               core::Duration interval, std::shared_ptr<output::Factory> outputFactory);

// Builds and starts the pipeline over `input`, named `name`. The error is "failed to build pipeline. %s".
core::Result<std::shared_ptr<StreamCloser>> StartStatsPipeline(PipelineBuilder builder,
                                                               std::shared_ptr<Input> input, std::string name,
                                                               core::Clock& clock);

}  // namespace fernwick::pipeline::watcher::factories
