// What the statistics set-ups of the Docker and the Kubernetes environments share: the template of a
// statistics factory's pipelines.
#pragma once

#include <string>

#include "environment/instance.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::environment::containers {

// Statistics pipelines get no join, time correction or throughput limit: only the output named `output`.
// The instance's output registry must exist (a contract).
pipeline::PipelineBuilder StatsPipelineBuilder(Instance& instance, std::string name,
                                               const std::string& output);

}  // namespace fernwick::environment::containers
