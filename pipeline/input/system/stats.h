// The number rules every statistics input follows: percentages with three decimals, and the "period_sec"
// field that tells the interval a counter's difference covers.
#pragma once

#include <cmath>
#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::system {

// x to three decimals: x × 1000 to the nearest integer (halves away from zero), divided by 1000.
inline double Round3(double x) { return std::round(x * 1000) / 1000; }

// The base field every statistics event carries: the polling interval.
inline constexpr const char* kPeriodSecField = "period_sec";

// The interval in seconds as a decimal without fractional digits, halves rounded to even: 30s gives "30",
// 2.5s "2".
std::string PeriodSec(core::Duration interval);

// A copy of an input's base fields with kPeriodSecField added, and room for `extra` more: the base fields
// of a statistics input's events.
std::shared_ptr<EventFields> WithPeriodSec(const EventFields& fields, core::Duration interval,
                                           size_t extra = 0);

// The pipeline configuration of an input polled on an interval: one event (or an empty read) per
// interval.
std::shared_ptr<const PipelineConfiguration> IntervalConfiguration(
    core::Duration interval, std::shared_ptr<const EventAnnotations> annotations, StreamingType streaming);

}  // namespace fernwick::pipeline::input::system
