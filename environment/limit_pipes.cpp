/*
 * Appends up to five optional stages to a pipeline builder in a fixed order, each only when its
 * setting is present, so with nothing set the builder comes back as it was. The input's own limits
 * become new pipe builders here, while the two global stages are builders held by the Instance and
 * handed to every input alike.
 */
#include "environment/limit_pipes.h"

#include "core/log/log.h"
#include "environment/instance.h"
#include "pipeline/pipes/sampling/sampling.h"
#include "pipeline/pipes/thruput/thruput.h"
#include "pipeline/pipes/timecorrection/timecorrection.h"

namespace fernwick::environment {

pipeline::PipelineBuilder AddLimitPipes(Instance& instance, pipeline::PipelineBuilder b,
                                        const std::string& name, const EventLimits& limits) {
  core::Clock& clock = instance.clock();
  if (limits.SamplingPercent > 0 && limits.SamplingPercent < 100) {
    // Built once here to find a bad setting at start-up; every pipeline then builds its own.
    core::Result<std::shared_ptr<pipeline::Pipe>> check =
        pipeline::pipes::sampling::NewPipe(limits.SamplingPercent, limits.SamplingKey, clock);
    if (check.ok()) {
      b = b.AddPipeBuilder(
          pipeline::pipes::sampling::NewPipeBuilder(limits.SamplingPercent, limits.SamplingKey, clock));
    } else {
      // A failed check costs only the sampling stage: start-up goes on and the input's events pass
      // unsampled.
      core::log::Warn().Printf("failed to create sampling pipe for {}. {}", name, check.error());
    }
  }
  if (limits.TooOld || limits.TooNew) {
    // One bound is enough to add the pipe; the other is passed on as an empty optional.
    b = b.AddPipeBuilder(
        pipeline::pipes::timecorrection::NewPipeBuilder(name, limits.TooOld, limits.TooNew, clock));
  }
  if (instance.TimeCorrection) b = b.AddPipeBuilder(instance.TimeCorrection);
  if (limits.ThruputPerSecond.bytes() != 0) {
    b = b.AddPipeBuilder(pipeline::pipes::thruput::NewPipeBuilder(
        name, static_cast<int64_t>(limits.ThruputPerSecond.bytes()), clock));
  }
  if (instance.GlobalThruput) b = b.AddPipeBuilder(instance.GlobalThruput);
  return b;
}

}  // namespace fernwick::environment
