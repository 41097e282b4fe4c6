// The cgroup statistics factory of the Docker container watcher: for each running container, one pipeline
// "container-stats-<id>" that reports the CPU, memory and block I/O of the container's cgroup, found by its id
// at the input's polls, with the limits derived from the cgroup's files.
//
// The container's stats settings may disable the pipeline, route it to another output (the discard output
// builds none) and override its annotations; an unset source is "/docker/container/<id>". Live handlers are
// recorded in the rate docker_container_stats_handlers_rate.
#pragma once

#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/regexp.h"
#include "core/result.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/system/cgroup/root.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher::factories::containerstats {

// `filter` restricts the cgroup paths that may be a container's; `fields` are copied. Never fails.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    PipelineBuilder pipelineBuilder, std::shared_ptr<system::cgroup::Root> root, std::optional<core::Regexp> filter,
    const EventFields& fields, EventAnnotations annotations, core::Duration interval,
    std::shared_ptr<output::Factory> outputFactory, core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::docker::watcher::factories::containerstats
