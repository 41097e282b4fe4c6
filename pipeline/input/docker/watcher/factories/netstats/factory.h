// The network-interface statistics factory of the Docker container watcher: for each running container with
// a network namespace of its own (a main process and an address), one pipeline "container-netstats-<id>"
// that reads the interface counters of <procPath>/<pid>/net/dev.
//
// The container's net stats settings may disable the pipeline, route it to another output (the discard
// output builds none) and override its annotations; an unset source is "/docker/container/<id>". Live
// handlers are recorded in the rate docker_container_net_stats_handlers_rate.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher::factories::netstats {

// `procPath` is the proc file system's root; `fields` are copied. Never fails.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(PipelineBuilder pipelineBuilder,
                                                                     std::string procPath, const EventFields& fields,
                                                                     EventAnnotations annotations,
                                                                     core::Duration interval,
                                                                     std::shared_ptr<output::Factory> outputFactory,
                                                                     core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::docker::watcher::factories::netstats
