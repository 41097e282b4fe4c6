/*
 * Turns the samples of one control group into metrics events, one per successful poll. Both
 * factory functions at the end build the same class in two steps: the constructor sets what the
 * two kinds share, then ForWorkload or ForHost adds the rest, which must happen before the first
 * poll. Next looks up the collector if there is none yet, takes a sample and has Metrics compute
 * the values. Names and values sit in two parallel vectors, so the order in which names are
 * appended must match the positions the values are written to.
 */
#include "pipeline/input/system/cgroup/input.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/duration.h"
#include "core/log/log.h"
#include "pipeline/event.h"
#include "pipeline/input/system/stats.h"

namespace fernwick::pipeline::input::system::cgroup {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A memory limit at or above this counts as none: the kernel writes a huge value for an unlimited group.
constexpr int64_t kNoMemoryLimit = 7'999'999'999'999;

// The metric names, in the order events list them.
enum Metric {
  // The enumerators index both kCommonNames and the value vector in Metrics, so a new one goes
  // before kCommonMetrics, with its name at the same position below.
  kCPUUserPercent,
  kCPUSystemPercent,
  kCPUThrottledPercent,
  kMemoryRSSBytes,
  kMemoryMappedFilesBytes,
  kIOReadBytes,
  kIOWriteBytes,
  kIOWaitReadPercent,
  kIOWaitWritePercent,
  kCommonMetrics,
};
// The explicit size turns a surplus name into a compile error, but a missing one leaves a null
// pointer for the constructor to append.
constexpr const char* kCommonNames[kCommonMetrics] = {
    "cpu_user_percent", "cpu_system_percent",        "cpu_throttled_percent",
    "memory_rss_bytes", "memory_mapped_files_bytes", "io_read_bytes",
    "io_write_bytes",   "io_wait_read_percent",      "io_wait_write_percent"};
constexpr const char* kWorkloadNames[] = {"cpu_limit_percent", "cpu_request_percent", "memory_limit_bytes",
                                          "memory_request_bytes"};
// Metrics fills these as rest[0] to rest[4]. A name added here without a value is reported as NaN;
// a value without a name is written past the end of the vector.
constexpr const char* kHostNames[] = {"memory_swap_total_bytes", "memory_swap_bytes", "cpu_count",
                                      "memory_total_bytes", "uptime_sec"};

// `part` of `whole` in percent with three decimals: part × 100000 ÷ whole to the nearest integer, divided
// by 1000. A counter that went back (negative) or an empty whole gives no value.
double Percent(int64_t part, double scale, int64_t whole) {
  if (part < 0 || whole <= 0) return kNaN;
  // The counter becomes a double before it is multiplied, so a large one cannot overflow int64_t.
  // For 100 ticks, 4 CPUs and 800 host ticks: 100 × 4 × 100000 ÷ 800 = 50000, and divided by 1000
  // that is 50.
  return std::round(static_cast<double>(part) * scale * 100000 / static_cast<double>(whole)) / 1000;
}

// A counter's difference, or no value when it went back.
double Counter(int64_t difference) { return difference < 0 ? kNaN : static_cast<double>(difference); }

// A set root_ marks a container or pod, a null one the host. Next changes cgroup_ without a lock,
// so calls of it on one input must not overlap.
class input final : public Input {
 public:
  // annotations_ must stay declared before origin_: members are initialized in declaration order,
  // and origin_ reads *annotations_. The clock is held by reference and must outlive the input.
  input(EventAnnotations annotations, core::Duration interval, std::shared_ptr<const EventFields> fields,
        const std::string& prefix, core::Clock& clock)
      : annotations_(std::make_shared<const EventAnnotations>(std::move(annotations))),
        interval_(interval),
        origin_(NewOrigin(*annotations_, std::move(fields))),
        clock_(clock) {
    for (const char* name : kCommonNames) names_.push_back(prefix + name);
  }

  void ForWorkload(std::shared_ptr<Root> root, std::string id, std::optional<core::Regexp> filter,
                   double cpuLimit, double cpuRequest, double memoryLimit, double memoryRequest,
                   bool calculateLimits, const std::string& prefix) {
    root_ = std::move(root);
    id_ = std::move(id);
    filter_ = std::move(filter);
    cpuLimit_ = cpuLimit;
    cpuRequest_ = cpuRequest;
    memoryLimit_ = memoryLimit;
    memoryRequest_ = memoryRequest;
    calculateLimits_ = calculateLimits;
    for (const char* name : kWorkloadNames) names_.push_back(prefix + name);
  }

  // Leaves root_ null, so `cgroup` must not be null: Next would otherwise go to Resolve, which
  // dereferences root_.
  void ForHost(std::unique_ptr<CgroupCollector> cgroup, const std::string& prefix) {
    cgroup_ = std::move(cgroup);
    for (const char* name : kHostNames) names_.push_back(prefix + name);
  }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    return IntervalConfiguration(interval_, annotations_, StreamingType::periodic);
  }

  std::string_view Name() const override { return "cgroup"; }

  core::Result<EventPtr> Next(const Context&) override {
    // A failed lookup leaves cgroup_ empty, and that is what makes the next poll try again.
    if (!cgroup_ && !Resolve()) return core::Error::NoData();
    // The collector is kept while its group is gone, so polling resumes without a new lookup once
    // Exists is true again.
    if (!cgroup_->Exists()) {
      core::log::Debug().Printf("cgroup does not exists {}", cgroup_->GetName());
      return core::Error::NoData();
    }
    const Sample s = cgroup_->GetSample();
    // Without elapsed time, throttling and I/O wait have nothing to be a share of. The sample is
    // dropped, though it has already been taken from the collector.
    if (s.Period <= 0) return core::Error::NoData();
    return NewMetricsEvent(s.ts, origin_, EventFields(), Metrics(s));
  }

 private:
  std::string FilterText() const { return filter_ ? filter_->String() : std::string(); }

  bool Resolve() {
    core::log::Debug().Printf("trying to resolve {} with filter {}", id_, FilterText());
    // The monotonic clock keeps a change of the wall time out of the measured duration.
    const core::Duration start = clock_.Monotonic();
    core::Result<std::unique_ptr<CgroupCollector>> found = root_->Resolve(id_, filter_);
    const core::Duration took = clock_.Monotonic() - start;
    core::log::Debug().Printf("resolved {} for {} with filter {} (took {})", found.ok(), id_, FilterText(),
                              core::FormatDuration(took));
    if (!found.ok()) {
      core::log::Trace().Printf("cannot find path for cgroup (id={}, filter={}). {}", id_, FilterText(),
                                found.error());
      return false;
    }
    cgroup_ = std::move(*found);
    return true;
  }

  std::vector<EventMetricValue> Metrics(const Sample& s) const {
    // Starts as all NaN, so a value left unset below is still listed, and the events of one input
    // have the same names in the same order.
    std::vector<double> v(names_.size(), kNaN);
    // Host ticks over all CPUs together: with 800 ticks and 4 CPUs, one CPU accounts for 200.
    // Scaling by the CPU count below makes 100 mean one CPU.
    const int64_t dT = s.system.cpu.CpuTotal;
    const double cpus = static_cast<double>(s.system.cpu.CpuCount);
    v[kCPUUserPercent] = Percent(s.cpuact.stat.user, cpus, dT);
    v[kCPUSystemPercent] = Percent(s.cpuact.stat.system, cpus, dT);
    v[kCPUThrottledPercent] = Percent(s.cpu.stat.throttledTime, 1, s.Period);
    v[kMemoryRSSBytes] = static_cast<double>(s.memory.stat.totalRss);
    v[kMemoryMappedFilesBytes] = static_cast<double>(s.memory.stat.totalMappedFile);
    const BlkioRecord& bytes = s.blkio.ioServiceBytesRecursive;
    // hasValues tells a measured zero from missing accounting, which stays NaN.
    if (bytes.hasValues) {
      v[kIOReadBytes] = Counter(bytes.read);
      v[kIOWriteBytes] = Counter(bytes.write);
    }
    const BlkioRecord& wait = s.blkio.ioWaitTimeRecursive;
    if (wait.hasValues) {
      v[kIOWaitReadPercent] = Percent(wait.read, 1, s.Period);
      v[kIOWaitWritePercent] = Percent(wait.write, 1, s.Period);
    }
    // The names added by ForWorkload or ForHost begin here. Had neither run, the writes below
    // would fall outside the vector.
    double* rest = v.data() + kCommonMetrics;
    if (root_) {
      WorkloadMetrics(s, rest);
    } else {
      const MemorySample& mem = s.system.mem;
      rest[0] = static_cast<double>(mem.SwapTotal);
      rest[1] = static_cast<double>(mem.SwapTotal) - static_cast<double>(mem.SwapFree);
      rest[2] = static_cast<double>(s.system.cpu.CpuCount);
      rest[3] = static_cast<double>(mem.MemTotal);
      rest[4] = static_cast<double>(s.system.cpu.UpTimeSeconds);
    }
    std::vector<EventMetricValue> metrics;
    metrics.reserve(names_.size());
    for (size_t i = 0; i < names_.size(); i++) metrics.push_back(EventMetricValue{names_[i], v[i]});
    return metrics;
  }

  void WorkloadMetrics(const Sample& s, double* out) const {
    // A declared value above 0 wins even with calculateLimits_ set; the files are only the
    // fallback.
    if (cpuLimit_ > 0) {
      out[0] = Round3(cpuLimit_);
    } else if (calculateLimits_ && s.cpu.cfsQuotaUs >= 1 && s.cpu.cfsPeriodUs >= 1) {
      // A quota of 50000 in a period of 100000 gives 50, one of 200000 gives 200, or two CPUs. A
      // quota of -1 fails the check and leaves NaN.
      out[0] = Round3(static_cast<double>(s.cpu.cfsQuotaUs) * 100 / static_cast<double>(s.cpu.cfsPeriodUs));
    }
    if (cpuRequest_ > 0) {
      out[1] = Round3(cpuRequest_);
    } else if (calculateLimits_ && s.cpu.shares >= 1) {
      // 1024 shares count as one full CPU, so 2 shares give 0.1953, rounded to 0.195.
      out[1] = Round3(static_cast<double>(s.cpu.shares) * 100 / 1024);
    }
    if (memoryLimit_ > 0) {
      out[2] = Round3(memoryLimit_);
    } else if (calculateLimits_ && s.memory.limitInBytes >= 1 && s.memory.limitInBytes < kNoMemoryLimit) {
      out[2] = static_cast<double>(s.memory.limitInBytes);
    }
    // The request has no fallback: undeclared, it stays NaN whatever calculateLimits_ says.
    if (memoryRequest_ > 0) out[3] = Round3(memoryRequest_);
  }

  const std::shared_ptr<const EventAnnotations> annotations_;
  const core::Duration interval_;
  const OriginRef origin_;
  core::Clock& clock_;
  std::vector<std::string> names_;  // prefixed, in event order

  std::unique_ptr<CgroupCollector> cgroup_;  // absent until resolved
  // A container's or pod's input only.
  std::shared_ptr<Root> root_;
  std::string id_;
  std::optional<core::Regexp> filter_;
  double cpuLimit_ = 0;
  double cpuRequest_ = 0;
  double memoryLimit_ = 0;
  double memoryRequest_ = 0;
  bool calculateLimits_ = false;
};

}  // namespace

core::Result<std::shared_ptr<Input>> NewInput(std::shared_ptr<Root> root, std::string id,
                                              std::optional<core::Regexp> filter,
                                              EventAnnotations annotations, core::Duration interval,
                                              const EventFields& fields, std::string prefix, double cpuLimit,
                                              double cpuRequest, double memoryLimit, double memoryRequest,
                                              bool calculateLimits, core::Clock& clock) {
  // Has to come before `id` is moved into ForWorkload below.
  if (annotations.Source.empty()) annotations.Source = id;
  auto in = std::make_shared<input>(std::move(annotations), interval, WithPeriodSec(fields, interval), prefix,
                                    clock);
  in->ForWorkload(std::move(root), std::move(id), std::move(filter), cpuLimit, cpuRequest, memoryLimit,
                  memoryRequest, calculateLimits, prefix);
  return std::shared_ptr<Input>(std::move(in));
}

core::Result<std::shared_ptr<Input>> NewInputForHost(std::shared_ptr<const Info> systemInfo,
                                                     std::unique_ptr<CgroupCollector> cgroup,
                                                     EventAnnotations annotations, core::Duration interval,
                                                     const EventFields& fields, std::string prefix) {
  // Reads the name while `cgroup` is still held here, before the move into ForHost.
  if (annotations.Source.empty()) annotations.Source = cgroup->GetName();
  std::shared_ptr<EventFields> copy = WithPeriodSec(fields, interval, 2);
  const OSInformation& os = systemInfo->GetOSInformation();
  // Replaces a field of this name given by the caller, where emplace would keep the caller's.
  copy->V.insert_or_assign("osrelease", FieldValue(os.Release));
  copy->V.insert_or_assign("ostype", FieldValue(os.Type));
  auto in =
      std::make_shared<input>(std::move(annotations), interval, std::move(copy), prefix, core::SystemClock());
  in->ForHost(std::move(cgroup), prefix);
  return std::shared_ptr<Input>(std::move(in));
}

}  // namespace fernwick::pipeline::input::system::cgroup
