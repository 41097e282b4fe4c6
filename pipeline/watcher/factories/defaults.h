// What the container and application log factories of every runtime share: the node's file-reading
// sizes, and the defaults of the limits a container or pod may set for itself (sampling, time window,
// throughput), all from the container-log section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/regexp.h"
#include "pipeline/definition.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::pipeline::watcher::factories {

struct FileInputDefaults {
  int64_t defaultFileInputBufferSize = 0;
  int64_t defaultFileInputLineMaxSize = 0;
  int64_t defaultFileInputChecksumSize = 0;
};

struct LimitDefaults {
  int defaultSamplingPercent = 0;
  std::optional<core::Regexp> defaultSamplingKey;
  int64_t defaultThruputPerSecond = 0;  // 0 or less: no limit
  std::optional<core::Duration> defaultTooOldEvents;
  std::optional<core::Duration> defaultTooNewEvents;
};

// Adds the time correction and the throughput limit of `logs`, each setting it leaves unset taken from
// `defaults`: a time correction when either bound is present, a limit when it is above 0. `name` names
// both pipes.
PipelineBuilder AddTimeAndThruputPipes(PipelineBuilder builder, const std::string& name,
                                       const DefinitionLogs& logs, const LimitDefaults& defaults,
                                       core::Clock& clock);

}  // namespace fernwick::pipeline::watcher::factories
