// The partial join pipe: pieces of one line that arrive as separate events (cut by the file reader or the
// container runtime) become one event again. A piece without a line break at its end is continued by the
// next pieces until one ends with a line break; the pieces are joined as they stand.
//
// A group is also closed by a piece more than `interval` later (by event time) than its first piece, and
// before it would grow past `max_size` bytes; a group waits at most `wait` (from when holding began) for
// its next piece while the source has nothing, and is let go at once when the pipeline closes.
#pragma once

#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes::partial {

// Each pipeline built from the builder gets a pipe of its own.
std::shared_ptr<PipeBuilder> NewBuilder(core::Duration interval, core::Duration wait, int64_t max_size,
                                        core::Clock& clock = core::SystemClock());

std::shared_ptr<Pipe> NewPipe(core::Duration interval, core::Duration wait, int64_t max_size,
                              core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::pipes::partial
