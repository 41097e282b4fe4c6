// What the statistics set-ups of the Docker and the Kubernetes environments share: the published switch of
// one set-up and the template of a statistics factory's pipelines.
#pragma once

#include <string>

#include "environment/instance.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::environment::docker {

// Stores 1 or 0 into the counter `counter`; logs `off` at debug level when the set-up is off. Returns `on`.
bool StatsEnabled(const std::string& counter, bool on, const char* off);

// Statistics pipelines get no join, time correction or throughput limit: only the output named `output`.
// The instance's output registry must exist (a contract).
pipeline::PipelineBuilder StatsPipelineBuilder(Instance& instance, std::string name,
                                               const std::string& output);

}  // namespace fernwick::environment::docker
