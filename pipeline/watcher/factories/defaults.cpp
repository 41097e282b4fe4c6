/*
 * Settles the time window and throughput of one log definition and extends the given builder by at
 * most two pipes, the time correction ahead of the limit.
 */
#include "pipeline/watcher/factories/defaults.h"

#include "pipeline/pipes/thruput/thruput.h"
#include "pipeline/pipes/timecorrection/timecorrection.h"

namespace fernwick::pipeline::watcher::factories {

PipelineBuilder AddTimeAndThruputPipes(PipelineBuilder b, const std::string& name, const DefinitionLogs& logs,
                                       const LimitDefaults& defaults, core::Clock& clock) {
  // Each bound falls back by itself, so a definition that sets only this one still gets the
  // default for events that are too new.
  const std::optional<core::Duration> too_old =
      logs.TooOldEvents ? logs.TooOldEvents : defaults.defaultTooOldEvents;
  const std::optional<core::Duration> too_new =
      logs.TooNewEvents ? logs.TooNewEvents : defaults.defaultTooNewEvents;
  if (too_old || too_new)
    b = b.AddPipeBuilder(pipes::timecorrection::NewPipeBuilder(name, too_old, too_new, clock));
  // A set value of 0 is not replaced by the default: with a default of 1000 it still yields 0, and
  // no limit is added.
  const int64_t thruput = logs.ThruputPerSecond ? static_cast<int64_t>(logs.ThruputPerSecond->bytes())
                                                : defaults.defaultThruputPerSecond;
  if (thruput > 0) b = b.AddPipeBuilder(pipes::thruput::NewPipeBuilder(name, thruput, clock));
  return b;
}

}  // namespace fernwick::pipeline::watcher::factories
