// CgroupCollector: the accounting files of one control group of the cgroup (version 1) file system, read
// together with a sample of the whole host, with the counters turned into differences since the previous
// reading.
//
// Files, with M the mount point and R the group's path relative to a hierarchy ("/" for the root group):
//   M/blkio/R/blkio.io_service_bytes_recursive, M/blkio/R/blkio.io_wait_time_recursive
//   C/R/cpu.shares, C/R/cpu.cfs_period_us, C/R/cpu.cfs_quota_us, C/R/cpu.stat
//   A/R/cpuacct.stat
//   M/memory/R/memory.limit_in_bytes, M/memory/R/memory.stat
// where C is M/cpu and A is M/cpuacct, or M/cpu,cpuacct for either when it does not exist (the hierarchies
// some hosts mount together).
//
// A file that cannot be read is logged and reading goes on: a whole-file integer reads 0, a statistics file
// keeps its values at their previous reading (their differences are then 0), the block-I/O totals read 0.
//
// Not synchronized: the one input that owns a collector calls it from its pipeline's task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/input/system/system_info.h"

namespace fernwick::pipeline::input::system::cgroup {

// Bytes transferred, or nanoseconds waited, summed over every device.
struct BlkioRecord {
  int64_t read = 0;
  int64_t write = 0;
  bool hasValues = false;  // a total was once non-zero; stays true for the collector's life
};

struct Sample {
  core::Time ts;       // when the reading began
  int64_t Period = 0;  // nanoseconds since the previous reading; only in the result of GetSample
  struct {
    CPUSample cpu;
    MemorySample mem;
  } system;  // the whole host, read with this reading
  struct {
    BlkioRecord ioServiceBytesRecursive;
    BlkioRecord ioWaitTimeRecursive;
  } blkio;
  struct {
    int64_t shares = 0;
    int64_t cfsPeriodUs = 0;
    int64_t cfsQuotaUs = 0;
    struct {
      int64_t throttledTime = 0;  // nanoseconds
    } stat;
  } cpu;
  struct {
    int64_t limitInBytes = 0;
    struct {
      int64_t rss = 0;
      int64_t mappedFile = 0;
      int64_t totalRss = 0;
      int64_t totalMappedFile = 0;
    } stat;
  } memory;
  struct {
    struct {
      int64_t user = 0;  // clock ticks
      int64_t system = 0;
    } stat;
  } cpuact;
};

class CgroupCollector {
 public:
  virtual ~CgroupCollector() = default;
  // False only when the group's cpu.stat is reported as not existing.
  virtual bool Exists() const = 0;
  // The relative path of the group.
  virtual const std::string& GetName() const = 0;
  // A new reading. These counters are differences, current minus previous: system.cpu.CpuTotal,
  // cpu.stat.throttledTime, cpuact.stat.user, cpuact.stat.system, and read and write of both block-I/O
  // records. A negative difference means the counter went back (it was reset): callers report no value
  // for it. Period is measured on the clock's monotonic time, so that a step of the wall clock cannot
  // make it negative; ts is wall time. All other values are the current readings.
  virtual Sample GetSample() = 0;
};

// A collector for the group at `cgroupPath` (relative, "/" for the root group) below the mount point
// `cgroupFS`, primed with one reading so that the first GetSample covers the time since construction.
// Never fails.
core::Result<std::unique_ptr<CgroupCollector>> newCgroup(std::shared_ptr<const Info> systemInfo,
                                                         const std::string& cgroupFS, std::string cgroupPath,
                                                         core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::system::cgroup
