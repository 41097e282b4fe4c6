/*
 * Prepares the base fields and the pipeline configuration of inputs polled at a fixed interval.
 */
#include "pipeline/input/system/stats.h"

#include "core/strconv.h"

namespace fernwick::pipeline::input::system {

std::string PeriodSec(core::Duration interval) {
  // Converting to floating-point seconds keeps the fraction for the rounding: 2600ms becomes 2.6
  // and then "3".
  return core::FormatFloat(std::chrono::duration<double>(interval).count(), 'f', 0);
}

std::shared_ptr<EventFields> WithPeriodSec(const EventFields& fields, core::Duration interval, size_t extra) {
  auto copy = std::make_shared<EventFields>(fields.CloneWith(1 + extra));
  // Replaces a period already present in the copy; the caller's fields stay untouched.
  copy->V.insert_or_assign(kPeriodSecField, FieldValue(PeriodSec(interval)));
  return copy;
}

std::shared_ptr<const PipelineConfiguration> IntervalConfiguration(
    core::Duration interval, std::shared_ptr<const EventAnnotations> annotations, StreamingType streaming) {
  auto conf = std::make_shared<PipelineConfiguration>();
  conf->Polling = interval;
  // Equal to Polling, so the wait has no room to grow.
  conf->MaxPolling = interval;
  conf->Streaming = streaming;
  conf->Annotations = std::move(annotations);
  return conf;
}

}  // namespace fernwick::pipeline::input::system
