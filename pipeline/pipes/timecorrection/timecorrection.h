// The time-correction pipe: drops, and acknowledges, events whose time lies more than `too_old` before
// now or more than `too_new` after it. Every pipe built from one builder shares the builder's warning
// clock, so one window and its warnings serve many pipelines.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes::timecorrection {

// `name` names the pipes and the warning. An absent or zero bound is no bound.
std::shared_ptr<PipeBuilder> NewPipeBuilder(std::string name, std::optional<core::Duration> too_old,
                                            std::optional<core::Duration> too_new,
                                            core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::pipes::timecorrection
