// The network-interface statistics input: every interval, one metrics event per interface of a counters
// file in the format of /proc/net/dev, with how much its received and transmitted bytes, packets, errors
// and drops grew since the previous reading. An interface is reported from its second reading on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::system::netstats {

// One interface's counters: a reading, or the differences of two.
struct networkStat {
  std::string device;
  int64_t rBytes = 0, rPackets = 0, rErrs = 0, rDrop = 0;
  int64_t tBytes = 0, tPackets = 0, tErrs = 0, tDrop = 0;
  bool operator==(const networkStat&) const = default;
};

using Reading = std::unordered_map<std::string, networkStat>;

// Reads the counters file into `out` (cleared first): two header lines, then one line of 17 fields per
// interface. False, logged at debug level, when the file cannot be read or has no header lines. Odd lines
// are logged and skipped, values that are not numbers logged and read as 0. `buffer` holds the file's
// lines while they are read.
bool ReadNetDev(const std::string& path, std::string& buffer, Reading& out);
// Adds one interface line of the file to `out`; `fields` is scratch space.
void AddInterface(std::string_view line, const std::string& path, std::vector<std::string_view>& fields,
                  Reading& out);

// Metric names are `prefix` followed by "r_bytes", "r_packets", ...; an empty Type becomes "net_stats".
// Never fails.
core::Result<std::shared_ptr<Input>> NewNetStatsInput(EventAnnotations annotations, core::Duration interval,
                                                      const EventFields& fields, std::string path,
                                                      std::string prefix,
                                                      core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::system::netstats
