#include "pipeline/input/system/stats.h"

#include "core/strconv.h"

namespace fernwick::pipeline::input::system {

std::string PeriodSec(core::Duration interval) {
  return core::FormatFloat(std::chrono::duration<double>(interval).count(), 'f', 0);
}

std::shared_ptr<const PipelineConfiguration> IntervalConfiguration(
    core::Duration interval, std::shared_ptr<const EventAnnotations> annotations, StreamingType streaming) {
  auto conf = std::make_shared<PipelineConfiguration>();
  conf->Polling = interval;
  conf->MaxPolling = interval;
  conf->Streaming = streaming;
  conf->Annotations = std::move(annotations);
  return conf;
}

}  // namespace fernwick::pipeline::input::system
