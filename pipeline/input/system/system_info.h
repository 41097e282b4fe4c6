// The host-wide facts the statistics inputs measure against: the host's CPU time and CPU count (the
// denominators of every CPU percentage), the time since boot, memory and swap, and the kernel's release and
// type. Every sample reads the proc files again; the kernel's release and type are read once.
//
// Nothing here fails its caller: a file that cannot be read or parsed is logged and its values stay 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"

namespace fernwick::pipeline::input::system {

struct CPUSample {
  int64_t CpuTotal = 0;       // the sum of the counters of the aggregate "cpu" line of stat, in clock ticks
  int64_t CpuCount = 0;       // the number of per-CPU lines
  int64_t UpTimeSeconds = 0;  // now minus the boot time of the "btime" line, in seconds
  bool operator==(const CPUSample&) const = default;
};

// Byte counts from meminfo; a value the file does not give stays 0.
struct MemorySample {
  int64_t MemTotal = 0;
  int64_t MemFree = 0;
  int64_t MemAvailable = 0;
  int64_t SwapTotal = 0;
  int64_t SwapFree = 0;
  bool operator==(const MemorySample&) const = default;
};

struct OSInformation {
  std::string Release;  // sys/kernel/osrelease, trimmed; empty when unreadable
  std::string Type;     // sys/kernel/ostype, trimmed; empty when unreadable
};

// Shared by every statistics input and collector; safe to call from many tasks at once.
class Info {
 public:
  virtual ~Info() = default;
  virtual CPUSample GetCPUSample() const = 0;
  virtual MemorySample GetMemorySample() const = 0;
  virtual const OSInformation& GetOSInformation() const = 0;
};

// The information of the host whose proc file system is mounted at `pathProc` ("/proc", or the host's
// one mounted elsewhere). Never fails: unreadable kernel files are logged and leave their fields empty. The
// clock gives the current time of the uptime.
core::Result<std::shared_ptr<Info>> NewSystemInfo(std::string pathProc,
                                                  core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::system
