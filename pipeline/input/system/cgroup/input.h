// The cgroup statistics input: one metrics event per poll from the readings of one control group: CPU use,
// throttling, memory, block I/O and I/O wait, plus CPU and memory limits and requests for a container or
// pod, or swap, CPU count, total memory and uptime for the host.
//
// Percentages carry three decimals and 100 means one full CPU; counters are differences since the previous
// poll; a value that cannot be computed (no host CPU progress, no block-I/O accounting, a counter that went
// back) is NaN. Events carry the base fields plus "period_sec", the interval in whole seconds.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/regexp.h"
#include "core/result.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/system/cgroup/collector.h"
#include "pipeline/input/system/cgroup/root.h"
#include "pipeline/input/system/system_info.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::system::cgroup {

// The input of one container or pod, resolved through `root` at its first poll and at every later poll
// until the group is found. Limits and requests are in percent of one CPU and in bytes; 0 or less means
// not given. With `calculateLimits`, missing CPU limit and request and a missing memory limit are derived
// from the group's files (quota, shares, memory limit). An empty Source becomes the id. Never fails.
core::Result<std::shared_ptr<Input>> NewInput(std::shared_ptr<Root> root, std::string id,
                                              std::optional<core::Regexp> filter,
                                              EventAnnotations annotations, core::Duration interval,
                                              const EventFields& fields, std::string prefix, double cpuLimit,
                                              double cpuRequest, double memoryLimit, double memoryRequest,
                                              bool calculateLimits, core::Clock& clock = core::SystemClock());

// The input of the host's root group over a collector already resolved. Its base fields also carry
// "osrelease" and "ostype". An empty Source becomes the collector's name ("/"). Never fails.
core::Result<std::shared_ptr<Input>> NewInputForHost(std::shared_ptr<const Info> systemInfo,
                                                     std::unique_ptr<CgroupCollector> cgroup,
                                                     EventAnnotations annotations, core::Duration interval,
                                                     const EventFields& fields, std::string prefix);

}  // namespace fernwick::pipeline::input::system::cgroup
