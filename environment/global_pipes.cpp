/*
 * Prepares the instance's optional global throughput limit and time correction from the general
 * section, both on the instance's clock; a limit of zero, or no age bound at all, leaves the
 * matching builder as it was.
 */
#include "environment/instance.h"
#include "pipeline/pipes/thruput/thruput.h"
#include "pipeline/pipes/timecorrection/timecorrection.h"

namespace fernwick::environment {

core::Error Instance::SetupGlobalPipes() {
  // The general section must be present before this runs.
  const configuration::Configuration_General& general = *Configuration.General;
  if (static_cast<uint64_t>(general.ThruputPerSecond) != 0) {
    GlobalThruput = pipeline::pipes::thruput::NewPipeBuilder(
        "global", static_cast<int64_t>(static_cast<uint64_t>(general.ThruputPerSecond)), clock_);
  }
  // One bound is enough; both are passed on.
  if (general.TooOldEvents || general.TooNewEvents) {
    TimeCorrection = pipeline::pipes::timecorrection::NewPipeBuilder("global", general.TooOldEvents,
                                                                     general.TooNewEvents, clock_);
  }
  return core::Error();
}

}  // namespace fernwick::environment
