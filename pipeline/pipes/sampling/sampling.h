// The sampling pipe: keeps a share of the events and drops (acknowledging) the others. An event is kept
// when a number from 0 to 99 is at most `percent`, so p keeps p + 1 events in 100 on average. Without a
// key expression the number is random; with one it is the 64-bit FNV-1 hash, modulo 100, of the match's
// group named "key" (of the whole match when there is no such group), so events with equal keys share
// one decision on every host and in every run. A message the expression does not match is kept.
#pragma once

#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/regexp.h"
#include "core/result.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes::sampling {

// Fails with "sampling percent should be between 0 and 100" unless 0 < percent < 100. The random numbers
// are seeded from the clock.
core::Result<std::shared_ptr<Pipe>> NewPipe(int percent, std::optional<core::Regexp> regexp,
                                            core::Clock& clock = core::SystemClock());

// Each pipeline built from it gets a pipe of its own; Build fails as NewPipe does.
std::shared_ptr<PipeBuilder> NewPipeBuilder(int percent, std::optional<core::Regexp> regexp,
                                            core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::pipes::sampling
