#include "environment/instance.h"

namespace fernwick::environment {

// The shared throughput and time-correction builders arrive with those pipes.
core::Error Instance::SetupGlobalPipes() { return core::Error(); }

}  // namespace fernwick::environment
