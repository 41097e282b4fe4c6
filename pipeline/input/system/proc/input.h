// The process statistics input: every interval, one metrics event per process of the host that lived
// through the whole interval, with its share of the host's CPU, its I/O, page faults and context switches
// in the interval, and its memory, identity and capabilities. A process id that a new process took over
// between two polls is a new process: it is reported from the poll after.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/system/system_info.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::system::proc {

// Reads the processes under `pathProc`. Metric names are `prefix` followed by the counter's name; an empty
// Type becomes "proc_stats", and events whose Source is empty take `pathProc`. `clkTck` is the kernel's
// clock ticks per second (0: no process age). Never fails.
core::Result<std::shared_ptr<Input>> NewProcStatsInput(std::shared_ptr<const Info> systemInfo,
                                                       EventAnnotations annotations, core::Duration interval,
                                                       std::string pathProc, const EventFields& fields,
                                                       int64_t clkTck, bool includeSystemThreads,
                                                       std::string prefix,
                                                       core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::system::proc
