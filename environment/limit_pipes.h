// The pipes every host input ends with: sampling, the input's own and the global time correction, the
// input's own and the global throughput limit.
#pragma once

#include <optional>
#include <string>

#include "configuration/configuration.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::environment {

class Instance;

// What an input section says about the events it lets through.
struct EventLimits {
  int SamplingPercent = 0;  // outside 1..99: no sampling
  std::optional<core::Regexp> SamplingKey;
  std::optional<core::Duration> TooOld;
  std::optional<core::Duration> TooNew;
  core::ini::Size ThruputPerSecond;  // 0: no limit of its own
};

// Adds the limit pipes to `b`. Sampling and its own limits are built per pipeline, so inputs that build one
// pipeline per file never share their state. `name` labels the pipes' warnings and metrics.
pipeline::PipelineBuilder AddLimitPipes(Instance& instance, pipeline::PipelineBuilder b,
                                        const std::string& name, const EventLimits& limits);

}  // namespace fernwick::environment
