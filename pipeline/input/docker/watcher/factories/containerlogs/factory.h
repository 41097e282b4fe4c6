// The container-log factory of the Docker container watcher: for each container, one pipeline that tails
// the container's json-file log and its rotated siblings (<root>/<id>/<id>-json.log[.N]), parses Docker's
// JSON lines and runs the container-log chain with the container's own settings (its labels, or the pod's
// for the Docker-run containers of a Kubernetes pod).
//
// Pipes, in order: what the environment put on the builder (the join of line pieces), the JSON parser, the
// chain of the container's definition, the per-stream source pipe, the override pipes, the container's own
// time correction and throughput limit, then the global pipes the environment placed at order 100. With the
// discard output ("devnull") only the last three kinds stay: the log is still read, so its stored
// position still advances.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/regexp.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/factories/containerlogs/chain.h"
#include "pipeline/watcher/factories/containerlogs/log_files.h"
#include "pipeline/watcher/factories/defaults.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs {

// What NewFactory takes; read-only once the factory is made.
struct FactorySettings : pipeline::watcher::factories::FileInputDefaults,
                         pipeline::watcher::factories::LimitDefaults {
  // The join and escape-stripping defaults of the container-log chain.
  pipeline::watcher::factories::containerlogs::Pipeline Pipeline;
  std::string product;  // the environment type; names default sources
  PipelineBuilder pipelineBuilder{""};
  std::string root;  // holds one directory per container id
  std::shared_ptr<file::db::AckDB> ackDb;
  EventFields fields;  // base fields
  EventAnnotations annotations;
  core::Duration pollingInterval{};
  bool verboseFields = false;
  std::shared_ptr<output::Factory> outputFactory;
  core::Duration ackWait{};
};

// The pipes of a container's log after its line parser: the container-log chain of `definition` (whose
// join rules match `container_fields`), the per-stream source pipe and the override pipes (which expand
// `fields`). A stream without a source of its own takes `annotations`' and, for a Splunk output,
// "/<product>/logs/<path>.stdout" or ".stderr". `s.Pipeline.Clock` must be set.
PipelineBuilder AddContainerLogPipes(const FactorySettings& s, PipelineBuilder builder, const Definition& definition,
                                     const EventFields& container_fields, const EventFields& fields,
                                     const EventAnnotations& annotations, const std::string& path);

// One container log's pipeline before its input is set, with what its input and pipes are given.
struct ContainerLogPipeline {
  PipelineBuilder builder{""};
  EventFields fields;              // the base fields with the container's
  EventAnnotations annotations;  // the settings' annotations, source and type templates expanded
};

// The pipeline of a container's log, from the settings' template: the output `definition` names, then,
// when its events go somewhere, the line parser `new_parser` makes and AddContainerLogPipes, and last the
// time correction and throughput limit named `dir`. `base_fields` are the factory's fields.
ContainerLogPipeline NewContainerLogPipeline(const FactorySettings& s, const EventFields& base_fields,
                                             const Definition& definition, const EventFields& container_fields,
                                             std::shared_ptr<Pipe> (*new_parser)(), const std::string& path,
                                             const std::string& dir, core::Clock& clock);

// Builds a container log's pipeline reading `input`; a failure is logged as a warning and returned.
core::Result<std::shared_ptr<Pipeline>> BuildContainerLogPipeline(PipelineBuilder builder,
                                                                  std::shared_ptr<Input> input, core::Clock& clock);

// What the input of a container's log takes from the factory's settings.
pipeline::watcher::factories::containerlogs::LogInputSettings LogInputSettingsOf(const FactorySettings& s,
                                                                                 core::Clock& clock);

// Never fails; the live handlers are recorded in the rate docker_container_logs_handlers_rate. The clock is
// what the inputs and pipes wait and stamp by.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(FactorySettings settings,
                                                                     core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs
