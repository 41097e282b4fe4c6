// The time-extract processor: takes the event time from a field an earlier pipe put on the event (a field
// extraction, a log parser), and removes the field.
//
// A text is parsed with the layout (reference-moment notation) in the location; a year, month or day that
// the layout lacks is filled from the current date in the parsed time's zone, stepping back one year,
// month or day when that would put the event in the future. A signed integer counts `unit`s since the Unix
// epoch, a floating-point number too (truncated to nanoseconds). Other kinds are left alone. A text that
// does not parse, or a value beyond the range of event times, gets the error tag "time_extract" and leaves
// the field and the time as they were.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/timelayout.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline {

// Numbers count seconds.
std::shared_ptr<PipeProcessor> NewTimeExtractProcessor(std::string field, std::string layout,
                                                       core::Zone location, bool set_month, bool set_day,
                                                       core::Clock& clock = core::SystemClock());
std::shared_ptr<PipeProcessor> NewTimeExtractProcessor(std::string field, std::string layout,
                                                       core::Zone location, core::Duration unit,
                                                       bool set_month, bool set_day,
                                                       core::Clock& clock = core::SystemClock());

std::shared_ptr<Pipe> NewTimeExtractPipe(std::string field, std::string layout, core::Zone location,
                                         bool set_month, bool set_day,
                                         core::Clock& clock = core::SystemClock());
std::shared_ptr<Pipe> NewTimeExtractPipe(std::string field, std::string layout, core::Zone location,
                                         core::Duration unit, bool set_month, bool set_day,
                                         core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline
