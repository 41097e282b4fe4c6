// The limits of the joins of log lines (multi-line events, and the pieces of one line): how far apart the
// first and a later line may be, how long a held event waits for more, and how big it may grow.
#pragma once

#include <cstdint>

#include "configuration/configuration.h"
#include "core/clock.h"
#include "core/ini/size.h"

namespace fernwick::environment {

struct JoinLimits {
  core::Duration interval;
  core::Duration wait;
  int64_t size = 0;
};

// The limits given, each one left unset (zero) taking its default: 100ms, 1s, 102400 bytes. A zero limit
// would join nothing, so a pattern asked for would silently do nothing.
JoinLimits JoinLimitsOr(core::Duration interval, core::Duration wait, core::ini::Size size);

// The limits of [pipe.join], all of them defaults when the section is absent: the joins that a container or
// a pod asks for through its labels or annotations must work without the section too.
JoinLimits JoinLimitsOf(const configuration::Configuration& c);

}  // namespace fernwick::environment
