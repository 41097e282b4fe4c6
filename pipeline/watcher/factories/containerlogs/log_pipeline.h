// The assembly of one container log's pipeline, the same for every runtime but for the line parser and
// the input: the output the container's settings name, then (unless that is the discard output) the
// parser, the container-log chain, the per-stream source pipe and the override pipes, and last the
// container's own time correction and throughput limit.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/definition.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/pipe.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/factories/containerlogs/log_files.h"
#include "pipeline/watcher/factories/containerlogs/settings.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {

// The pipes of a container's log after its line parser: the container-log chain of `definition` (whose
// join rules match `container_fields`), the per-stream source pipe and the override pipes (which expand
// `fields`). A stream without a source of its own takes `annotations`' and, for a Splunk output,
// "/<product>/logs/<path>.stdout" or ".stderr". `s.Pipeline.Clock` must be set.
PipelineBuilder AddContainerLogPipes(const ContainerLogSettings& s, PipelineBuilder builder,
                                     const Definition& definition, const EventFields& container_fields,
                                     const EventFields& fields, const EventAnnotations& annotations,
                                     const std::string& path);

// One container log's pipeline before its input is set, with what its input and pipes are given.
struct ContainerLogPipeline {
  PipelineBuilder builder{""};
  EventFields fields;            // the base fields with the container's
  EventAnnotations annotations;  // the settings' annotations, source and type templates expanded
};

// The pipeline of a container's log, from the settings' template: the output `definition` names, then,
// when its events go somewhere, the line parser `new_parser` makes and AddContainerLogPipes, and last the
// time correction and throughput limit named `dir`. `base_fields` are the factory's fields.
ContainerLogPipeline NewContainerLogPipeline(const ContainerLogSettings& s, const EventFields& base_fields,
                                             const Definition& definition,
                                             const EventFields& container_fields,
                                             std::shared_ptr<Pipe> (*new_parser)(), const std::string& path,
                                             const std::string& dir, core::Clock& clock);

// Builds a container log's pipeline reading `input`; a failure is logged as a warning and returned.
core::Result<std::shared_ptr<pipeline::Pipeline>> BuildContainerLogPipeline(PipelineBuilder builder,
                                                                            std::shared_ptr<Input> input,
                                                                            core::Clock& clock);

// What the input of a container's log takes from the factory's settings.
LogInputSettings LogInputSettingsOf(const ContainerLogSettings& s, core::Clock& clock);

}  // namespace fernwick::pipeline::watcher::factories::containerlogs
