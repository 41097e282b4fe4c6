// The network statistics factory of the pod watcher ("pod_net_stats"): for each running pod off the host
// network, one pipeline per container with a main process, named "<product>-container-netstats-<pod uid>",
// that reads the interface counters of <procPath>/<pid>/net/dev, the view of the pod's network namespace.
//
// A container's net stats settings may disable its pipeline, route it (the discard output builds none) and
// override its annotations; an unset source is "/<product>/container/<id>". The live pipelines are recorded
// in the rate kube_pod_net_stats_handlers_rate.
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

namespace fernwick::pipeline::input::kube::watcher::factories::netstats {

// `product` is the environment type; `fields` are copied. Never fails.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    std::string product, std::string procPath, PipelineBuilder pipelineBuilder, const EventFields& fields,
    EventAnnotations annotations, core::Duration interval, std::shared_ptr<output::Factory> outputFactory,
    core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::kube::watcher::factories::netstats
