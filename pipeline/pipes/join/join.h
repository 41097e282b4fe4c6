// The multi-line join pipe: consecutive lines become one event. A line that matches the event-start
// pattern begins a new event; any other line is appended to the one held, as it stands (its own line
// break keeps the lines apart).
//
// A group is also closed by a line more than `interval` later (by event time) than its first line, and
// before it would grow past `max_size` bytes; a group waits at most `wait` (from when holding began) for
// its next line while the source has nothing, and is let go at once when the pipeline closes.
#pragma once

#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "core/regexp.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes::join {

// Each pipeline built from the builder gets a pipe of its own.
std::shared_ptr<PipeBuilder> NewBuilder(core::Regexp pattern, core::Duration interval, core::Duration wait,
                                        int64_t max_size, core::Clock& clock = core::SystemClock());

std::shared_ptr<Pipe> NewPipe(core::Regexp pattern, core::Duration interval, core::Duration wait,
                              int64_t max_size, core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::pipes::join
