// Duration text as the daemon prints and reads it: "1.5s", "250ms", "1h0m0s", "-2m3.5s", "0s".
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace fernwick::core {

// The compact text: hours, minutes and seconds with trailing zeros dropped ("1h0m0s", "1m30s", "1.5s"),
// or a single smaller unit below one second ("250ms", "1.2µs", "3ns"), "0s" for zero.
std::string FormatDuration(Duration d);

// Reads a signed sequence of decimal numbers, each with an optional fraction and a unit (ns, us, µs, ms,
// s, m, h), such as "300ms", "-1.5h" or "2h45m"; a bare "0" needs no unit. Errors read
// `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"` or
// `time: unknown unit "<unit>" in duration "<text>"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace fernwick::core
