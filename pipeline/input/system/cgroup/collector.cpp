/*
 * Reads the accounting files of one control group into a sample and turns its growing counters
 * into differences between two readings. The constructor settles the file paths once. GetSample
 * then saves the current reading as the previous one, overwrites the current one in place, and
 * returns a copy in which the counters are subtracted. Overwriting in place lets a statistic
 * outlive a poll whose file could not be read. The file readers share one content buffer and one
 * field list, so one file must be finished before the next is read. newCgroup takes a first
 * reading as the baseline.
 */
#include "pipeline/input/system/cgroup/collector.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/input/system/files.h"

namespace fernwick::pipeline::input::system::cgroup {
namespace {

// M/name, or M/cpu,cpuacct when M/name does not exist.
std::string HierarchyDir(const std::string& cgroupFS, std::string_view name) {
  std::string dir = core::filepath::Join(cgroupFS, name);
  struct stat st;
  // errno has a meaning only after stat has failed, so the order of the two tests matters. A
  // failure other than ENOENT, such as a denied permission, keeps the plain name.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    core::log::Trace().Printf("switching to cpu,cpuacct. {}", core::Error::FromErrno("stat " + dir, ENOENT));
    dir = core::filepath::Join(cgroupFS, "cpu,cpuacct");
  }
  return dir;
}

// The group path may start with a slash: M/cpu, /docker/abc and cpu.shares give
// M/cpu/docker/abc/cpu.shares.
std::string FileIn(const std::string& dir, const std::string& cgroupPath, std::string_view file) {
  return core::filepath::Join(core::filepath::Join(dir, cgroupPath), file);
}

class cgroup final : public CgroupCollector {
 public:
  cgroup(std::shared_ptr<const Info> systemInfo, const std::string& cgroupFS, std::string cgroupPath,
         core::Clock& clock)
      : systemInfo_(std::move(systemInfo)), cgroupPath_(std::move(cgroupPath)), clock_(clock) {
    const std::string blkio = core::filepath::Join(cgroupFS, "blkio");
    // cpu and cpuacct fall back independently, and the choice is made once: a directory that
    // appears later is not picked up by this collector.
    const std::string cpu = HierarchyDir(cgroupFS, "cpu");
    const std::string cpuacct = HierarchyDir(cgroupFS, "cpuacct");
    const std::string memory = core::filepath::Join(cgroupFS, "memory");
    // The parameter cgroupPath has been moved from by now, so the paths are built from the member.
    path_.ioServiceBytesRecursive = FileIn(blkio, cgroupPath_, "blkio.io_service_bytes_recursive");
    path_.ioWaitTimeRecursive = FileIn(blkio, cgroupPath_, "blkio.io_wait_time_recursive");
    path_.cpuShares = FileIn(cpu, cgroupPath_, "cpu.shares");
    path_.cfsPeriodUs = FileIn(cpu, cgroupPath_, "cpu.cfs_period_us");
    path_.cfsQuotaUs = FileIn(cpu, cgroupPath_, "cpu.cfs_quota_us");
    path_.cpuStat = FileIn(cpu, cgroupPath_, "cpu.stat");
    path_.cpuacctStat = FileIn(cpuacct, cgroupPath_, "cpuacct.stat");
    path_.limitInBytes = FileIn(memory, cgroupPath_, "memory.limit_in_bytes");
    path_.memoryStat = FileIn(memory, cgroupPath_, "memory.stat");
  }

  bool Exists() const override {
    struct stat st;
    // Asked of the file system at every call, so the answer follows the group's removal. A stat
    // that fails for a reason other than ENOENT counts as existing.
    return !(::stat(path_.cpuStat.c_str(), &st) != 0 && errno == ENOENT);
  }

  const std::string& GetName() const override { return cgroupPath_; }

  Sample GetSample() override;

 private:
  int64_t ReadInteger(const std::string& path);
  // Reads a file of "key value" lines: `set` is called with every two-field line; other lines are logged
  // with `bad_line`'s level. Returns false when the file cannot be read.
  template <typename Set>
  bool ReadPairs(const std::string& path, const core::log::L& bad_line, Set&& set);
  void ReadKeyedValues(const std::string& path,
                       std::initializer_list<std::pair<std::string_view, int64_t*>> keys);
  void ReadCPUAcct();
  void ReadBlkio(const std::string& path, BlkioRecord& record);

  const std::shared_ptr<const Info> systemInfo_;
  const std::string cgroupPath_;
  // Held by reference: the clock must outlive the collector.
  core::Clock& clock_;
  struct {
    std::string ioServiceBytesRecursive, ioWaitTimeRecursive;
    std::string cpuShares, cfsPeriodUs, cfsQuotaUs, cpuStat;
    std::string cpuacctStat;
    std::string limitInBytes, memoryStat;
  } path_;
  // Both hold the counters as read, not as differences; the subtraction is done in the copy that
  // GetSample returns.
  struct {
    Sample c;  // the current reading
    Sample p;  // the previous one
  } sample_;
  core::Duration monotonic_{};  // of the current reading
  // Kept between readings so that a poll reuses their memory.
  std::string content_;
  // Views into content_, stale once another file is read; the list is refilled for every line
  // before it is used.
  std::vector<std::string_view> fields_;
};

Sample cgroup::GetSample() {
  // Must come before anything writes to the current reading, or the baseline would be lost and the
  // differences would come out as 0.
  sample_.p = sample_.c;
  const core::Duration previous_monotonic = monotonic_;
  Sample& c = sample_.c;
  c.ts = clock_.Now();
  monotonic_ = clock_.Monotonic();
  // Host and group are read in the same call, so their differences cover nearly the same span and
  // can be set against each other.
  c.system.cpu = systemInfo_->GetCPUSample();
  c.system.mem = systemInfo_->GetMemorySample();

  c.cpu.shares = ReadInteger(path_.cpuShares);
  c.cpu.cfsPeriodUs = ReadInteger(path_.cfsPeriodUs);
  c.cpu.cfsQuotaUs = ReadInteger(path_.cfsQuotaUs);
  ReadKeyedValues(path_.cpuStat, {{"throttled_time", &c.cpu.stat.throttledTime}});
  ReadCPUAcct();
  c.memory.limitInBytes = ReadInteger(path_.limitInBytes);
  ReadKeyedValues(path_.memoryStat, {{"rss", &c.memory.stat.rss},
                                     {"total_rss", &c.memory.stat.totalRss},
                                     {"mapped_file", &c.memory.stat.mappedFile},
                                     {"total_mapped_file", &c.memory.stat.totalMappedFile}});
  ReadBlkio(path_.ioServiceBytesRecursive, c.blkio.ioServiceBytesRecursive);
  ReadBlkio(path_.ioWaitTimeRecursive, c.blkio.ioWaitTimeRecursive);

  const Sample& p = sample_.p;
  // The differences go into a copy because c is the baseline of the next call. With user ticks
  // 100, 150, 150 the results are 50 and then 0; had 50 been stored in c, the second would be 100.
  Sample r = c;
  r.Period = (monotonic_ - previous_monotonic).count();
  r.system.cpu.CpuTotal = SubtractSaturating(c.system.cpu.CpuTotal, p.system.cpu.CpuTotal);
  r.cpu.stat.throttledTime = SubtractSaturating(c.cpu.stat.throttledTime, p.cpu.stat.throttledTime);
  r.cpuact.stat.user = SubtractSaturating(c.cpuact.stat.user, p.cpuact.stat.user);
  r.cpuact.stat.system = SubtractSaturating(c.cpuact.stat.system, p.cpuact.stat.system);
  // hasValues is left as copied from c, since it is a lasting flag and not a counter.
  auto diff = [](BlkioRecord& out, const BlkioRecord& cur, const BlkioRecord& prev) {
    out.read = SubtractSaturating(cur.read, prev.read);
    out.write = SubtractSaturating(cur.write, prev.write);
  };
  diff(r.blkio.ioServiceBytesRecursive, c.blkio.ioServiceBytesRecursive, p.blkio.ioServiceBytesRecursive);
  diff(r.blkio.ioWaitTimeRecursive, c.blkio.ioWaitTimeRecursive, p.blkio.ioWaitTimeRecursive);
  return r;
}

// The integer is the whole file, so the trailing newline of "512\n" is trimmed before parsing. An
// unreadable file gives 0 and is logged at debug level, while an unparseable one is a warning and
// gives whatever the parser left in value, 0 for "lots".
int64_t cgroup::ReadInteger(const std::string& path) {
  if (core::Error err = ReadFile(path, content_); !err.ok()) {
    core::log::Debug().Printf("failed to read {}. {}", path, err);
    return 0;
  }
  int64_t value = 0;
  if (core::Error err = ParseInt64(core::TrimSpace(content_), value); !err.ok()) {
    core::log::Warn().Printf("failed to parse {}. {}", path, err);
  }
  return value;
}

// The views handed to `set` point into content_, so the callback must not read another file or
// keep them after it returns.
template <typename Set>
bool cgroup::ReadPairs(const std::string& path, const core::log::L& bad_line, Set&& set) {
  if (core::Error err = ReadFile(path, content_); !err.ok()) {
    core::log::Debug().Printf("failed to read {}. {}", path, err);
    return false;
  }
  ForEachLine(content_, [&](std::string_view line) {
    SplitFields(line, fields_);
    if (fields_.size() != 2) {
      bad_line.Printf("unparseable line {} from {}", line, path);
      return;
    }
    set(line, fields_[0], fields_[1]);
  });
  return true;
}

// Keys are compared whole, so "rss" does not pick up the "total_rss" line, and keys that were not
// asked for are ignored. A target whose key is absent from the file keeps its earlier value.
void cgroup::ReadKeyedValues(const std::string& path,
                             std::initializer_list<std::pair<std::string_view, int64_t*>> keys) {
  ReadPairs(path, core::log::Warn(), [&](std::string_view, std::string_view key, std::string_view text) {
    for (const auto& k : keys) {
      if (k.first != key) continue;
      // Parses straight into the target, so a failed parse can replace the earlier value:
      // 99999999999999999999 leaves INT64_MAX there.
      if (core::Error err = ParseInt64(text, *k.second); !err.ok()) {
        core::log::Debug().Printf("failed to parse value {} from {}. {}", text, path, err);
      }
      return;
    }
  });
}

void cgroup::ReadCPUAcct() {
  auto& stat = sample_.c.cpuact.stat;
  const std::string& path = path_.cpuacctStat;
  ReadPairs(path, core::log::Debug(),
            [&](std::string_view line, std::string_view key, std::string_view text) {
              // Parsed into a local first, unlike in ReadKeyedValues, so that "user many" leaves
              // the previous ticks in place and the difference is 0.
              int64_t value = 0;
              if (core::Error err = ParseInt64(text, value); !err.ok()) {
                core::log::Warn().Printf("Failed to parse value on line {} from {}", line, path);
                return;
              }
              if (key == "user") {
                stat.user = value;
              } else if (key == "system") {
                stat.system = value;
              }
            });
}

void cgroup::ReadBlkio(const std::string& path, BlkioRecord& record) {
  // The record is the collector's own current reading and the lines below add to it, so it must
  // start from 0 at every poll. hasValues is deliberately not cleared.
  record.read = 0;
  record.write = 0;
  if (core::Error err = ReadFile(path, content_); !err.ok()) {
    core::log::Trace().Printf("failed to read {}. {}", path, err);
    return;
  }
  // Lines read "<major>:<minor> <operation> <value>", and a last "Total <value>".
  ForEachLine(content_, [&](std::string_view line) {
    SplitFields(line, fields_);
    // Drops the two-field "Total" line, which would otherwise count the devices a second time.
    if (fields_.size() < 3) return;
    // Other operations, such as Sync, are skipped. "8:0 Read 100" and "8:16 Read 100" add up to a
    // read total of 200.
    int64_t* total = fields_[1] == "Read" ? &record.read : fields_[1] == "Write" ? &record.write : nullptr;
    if (total == nullptr) return;
    int64_t value = 0;
    if (core::Error err = ParseInt64(fields_[2], value); !err.ok()) {
      core::log::Debug().Printf("failed to parse value {} from {}. {}", fields_[2], path, err);
    }
    *total = AddSaturating(*total, value);
  });
  // Only ever sets the flag, so a group whose totals return to 0 still counts as having had
  // values.
  if (record.read != 0 || record.write != 0) record.hasValues = true;
}

}  // namespace

core::Result<std::unique_ptr<CgroupCollector>> newCgroup(std::shared_ptr<const Info> systemInfo,
                                                         const std::string& cgroupFS, std::string cgroupPath,
                                                         core::Clock& clock) {
  // Without the priming call below, a group already at 100 user ticks that reaches 150 would first
  // report 150 instead of 50.
  auto collector = std::make_unique<cgroup>(std::move(systemInfo), cgroupFS, std::move(cgroupPath), clock);
  (void)collector->GetSample();  // the first reading becomes the previous one of the first GetSample
  return std::unique_ptr<CgroupCollector>(std::move(collector));
}

}  // namespace fernwick::pipeline::input::system::cgroup
