// The throughput pipe: holds a pipeline back while the message bytes passed in the current second exceed
// the limit. Every pipe built from one builder, on any pipeline, counts against the builder's one budget,
// which is how a single limit covers many pipelines. While the budget is spent the pipe answers "no data"
// without reading; events bound for "devnull" pass without counting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes::thruput {

// `name` names the pipes and the throttling warning.
std::shared_ptr<PipeBuilder> NewPipeBuilder(std::string name, int64_t bytes_per_second,
                                            core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::pipes::thruput
