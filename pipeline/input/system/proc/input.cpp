/*
 * Compares two snapshots of the host's processes and emits one event for each process present in
 * both. Initialize takes the first snapshot; Next then starts a cycle with StartCycle, hands out
 * the prepared events one by one and ends with NoData, after which the following call takes a new
 * snapshot. StartCycle prepares all events before it swaps the snapshots, because Prepare reads
 * both and moves texts out of the current one. Close only sets a flag, which Next checks first.
 */
#include "pipeline/input/system/proc/input.h"

#include <atomic>
#include <cmath>
#include <vector>

#include "pipeline/event.h"
#include "pipeline/input/system/files.h"
#include "pipeline/input/system/proc/snapshot.h"
#include "pipeline/input/system/stats.h"

namespace fernwick::pipeline::input::system::proc {
namespace {

// Where a metric's value comes from: the CPU share of a tick counter, the process's age, or a counter.
struct MetricSource {
  enum Kind { kPercent, kUptime, kValue } kind;
  // The default is the number of counters and thus no valid index; the age entry keeps it, and
  // Prepare does not look up a counter for that kind.
  Counter counter = kCounters;
  const char* name = nullptr;  // for the CPU shares and the age; a counter's metric is named after it
};

// The order here is the order of the metrics in an event. names_ is built from the same table, so
// both are addressed by one index.
constexpr MetricSource kMetrics[] = {
    {MetricSource::kPercent, kUTime, "cpu_user_percent"},
    {MetricSource::kPercent, kSTime, "cpu_system_percent"},
    {MetricSource::kPercent, kCUTime, "cpu_children_wait_user_percent"},
    {MetricSource::kPercent, kCSTime, "cpu_children_wait_system_percent"},
    {MetricSource::kPercent, kGuestTime, "cpu_guest_percent"},
    {MetricSource::kPercent, kCGuestTime, "cpu_children_guest_percent"},
    {MetricSource::kUptime, kCounters, "uptime_sec"},
    {MetricSource::kValue, kIORChar},
    {MetricSource::kValue, kIOWChar},
    {MetricSource::kValue, kIOSyscR},
    {MetricSource::kValue, kIOSyscW},
    {MetricSource::kValue, kIOReadBytes},
    {MetricSource::kValue, kIOWriteBytes},
    {MetricSource::kValue, kIOCancelledWriteBytes},
    {MetricSource::kValue, kOOMScore},
    {MetricSource::kValue, kSession},
    {MetricSource::kValue, kTTYNr},
    {MetricSource::kValue, kTPGid},
    {MetricSource::kValue, kFlags},
    {MetricSource::kValue, kMinFlt},
    {MetricSource::kValue, kCMinFlt},
    {MetricSource::kValue, kMajFlt},
    {MetricSource::kValue, kCMajFlt},
    {MetricSource::kValue, kPriority},
    {MetricSource::kValue, kNice},
    {MetricSource::kValue, kNumThreads},
    {MetricSource::kValue, kUIDEffective},
    {MetricSource::kValue, kGIDEffective},
    {MetricSource::kValue, kFDSize},
    {MetricSource::kValue, kVmSize},
    {MetricSource::kValue, kVmLck},
    {MetricSource::kValue, kVmPin},
    {MetricSource::kValue, kVmRSS},
    {MetricSource::kValue, kRssAnon},
    {MetricSource::kValue, kRssFile},
    {MetricSource::kValue, kRssShmem},
    {MetricSource::kValue, kVmData},
    {MetricSource::kValue, kVmStk},
    {MetricSource::kValue, kVmExe},
    {MetricSource::kValue, kVmLib},
    {MetricSource::kValue, kVmPTE},
    {MetricSource::kValue, kVmPMD},
    {MetricSource::kValue, kVmSwap},
    {MetricSource::kValue, kVoluntaryCtxtSwitches},
    {MetricSource::kValue, kNonvoluntaryCtxtSwitches},
};
constexpr size_t kMetricCount = std::size(kMetrics);
// Six CPU shares, the age and 38 plain counters; adding or dropping an entry has to be confirmed
// here.
static_assert(kMetricCount == 45);

class procStatsInput final : public Input {
 public:
  procStatsInput(std::shared_ptr<const Info> systemInfo, EventAnnotations annotations,
                 core::Duration interval, std::string pathProc, std::shared_ptr<const EventFields> fields,
                 int64_t clkTck, bool includeSystemThreads, const std::string& prefix, core::Clock& clock)
      : annotations_(std::make_shared<const EventAnnotations>(std::move(annotations))),
        interval_(interval),
        clkTck_(clkTck),
        collector_(std::move(systemInfo), pathProc, includeSystemThreads, clock) {
    // A copy, so that the path filled in for an empty Source reaches the events only, while
    // annotations_, given to the pipeline configuration, keeps it empty.
    EventAnnotations own = *annotations_;
    if (own.Source.empty()) own.Source = pathProc;
    origin_ = OriginHolder(NewOrigin(std::move(own), std::move(fields)));
    names_.reserve(kMetricCount);
    for (const MetricSource& m : kMetrics) {
      names_.push_back(prefix + std::string(m.name != nullptr ? m.name : CounterName(m.counter)));
    }
  }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    // Unlike a failure in a later cycle, one here keeps the input from starting, as there would be
    // no snapshot to compare with.
    FW_RETURN_IF_ERROR(collector_.Collect(previous_));
    return IntervalConfiguration(interval_, annotations_, StreamingType::continuous);
  }

  std::string_view Name() const override { return "proc_stats"; }

  core::Result<EventPtr> Next(const Context&) override {
    // Checked before anything else, so events still waiting when the input is closed are not
    // delivered.
    if (closed_.load(std::memory_order_acquire)) return core::Error::Exhausted();
    if (!inCycle_) {
      FW_RETURN_IF_ERROR(StartCycle());
    }
    // Moves the pointer out, which leaves an empty slot behind; next_ has passed it, and the list
    // is cleared at the end of the cycle.
    if (next_ < events_.size()) return std::move(events_[next_++]);
    inCycle_ = false;
    events_.clear();
    next_ = 0;
    return core::Error::NoData();
  }

  core::Error Close() override {
    // Atomic, with release here and acquire in Next, so that the flag may be set from another
    // thread. The remaining members have no such protection.
    closed_.store(true, std::memory_order_release);
    return {};
  }

 private:
  core::Error StartCycle() {
    // A failed snapshot leaves the previous one in place, to compare with the next that succeeds.
    FW_RETURN_IF_ERROR(collector_.Collect(current_));
    events_.clear();
    events_.reserve(current_.procs.size());
    next_ = 0;
    // Without growth in the host's CPU time there is nothing to divide by, so the cycle stays
    // empty. The snapshots are swapped all the same, and the next poll compares with this one.
    if (previous_.system.CpuTotal < current_.system.CpuTotal) {
      for (auto& [id, now] : current_.procs) {
        auto before = previous_.procs.find(id);
        if (before == previous_.procs.end()) continue;
        // A process id taken over by a new process: nothing to compare with.
        if (before->second.f.starttime != now.f.starttime) continue;
        events_.push_back(Prepare(now, before->second));
      }
    }
    // Has to follow the loop. The new snapshot becomes the one to compare with, and the old one's
    // storage is what the next Collect fills.
    std::swap(previous_, current_);
    inCycle_ = true;
    return {};
  }

  // The event of one process, from its record now and at the previous poll. Takes the texts of `now`,
  // whose counters alone are compared at the next poll.
  EventPtr Prepare(procSample& now, const procSample& before) {
    const CPUSample& host = current_.system;
    // Greater than zero, since StartCycle calls Prepare only after the total has grown; the CPU
    // shares divide by it.
    const int64_t dT = SubtractSaturating(host.CpuTotal, previous_.system.CpuTotal);
    std::array<int64_t, kCounters> d;
    for (int c = 0; c < kCounters; c++) {
      const auto counter = static_cast<Counter>(c);
      // Cumulative counters become their growth, with 0 for one that went back: 100 then 130 gives
      // 30, 130 then 100 gives 0. The others pass through as they are now, so a negative value
      // such as a nice level survives.
      d[c] =
          IsCumulative(counter) ? std::max<int64_t>(0, SubtractSaturating(now.s[c], before.s[c])) : now.s[c];
    }
    int64_t uptime = 0;
    // The start time is in clock ticks since boot. With 100 ticks per second, a start at 50000 is
    // second 500, and a host up for 800 seconds gives an age of 300. A missing start time or a
    // tick rate of 0 leaves the age at 0.
    if (now.f.starttime && *now.f.starttime > 0 && clkTck_ != 0) {
      uptime = std::max<int64_t>(0, SubtractSaturating(host.UpTimeSeconds, *now.f.starttime / clkTck_));
    }
    // The 100 makes a percentage, and the 1000, divided out again after rounding, keeps three
    // decimals. The factor CpuCount measures against one CPU's part of dT: with 4 CPUs, 1 tick out
    // of 300 is 1 * 400000 / 300 = 1333.3, rounded to 1333 and reported as 1.333.
    const double cpuScale = 1000.0 * static_cast<double>(host.CpuCount) * 100;
    std::vector<EventMetricValue> metrics;
    metrics.reserve(kMetricCount);
    for (size_t i = 0; i < kMetricCount; i++) {
      const MetricSource& m = kMetrics[i];
      double value = 0;
      switch (m.kind) {
        case MetricSource::kPercent:
          value = std::round(static_cast<double>(d[m.counter]) * cpuScale / static_cast<double>(dT)) / 1000;
          break;
        case MetricSource::kUptime:
          value = static_cast<double>(uptime);
          break;
        case MetricSource::kValue:
          value = static_cast<double>(d[m.counter]);
          break;
      }
      metrics.push_back(EventMetricValue{names_[i], value});
    }
    // Moves the texts out of now, so it comes last and can happen only once per record.
    return NewMetricsEvent(current_.ts, origin_.Share(), Fields(now.f), std::move(metrics));
  }

  static EventFields Fields(ProcessFields& f) {
    // Room for the most there can be: eight named fields and one per capability set. The start
    // time, the cpuset and the capabilities are left out when they were not read.
    EventFields fields = NewEventFieldsWithSize(8 + kCapabilitySets);
    fields.V.emplace("pid", std::move(f.pid));
    fields.V.emplace("comm", std::move(f.comm));
    fields.V.emplace("state", std::move(f.state));
    fields.V.emplace("ppid", std::move(f.ppid));
    fields.V.emplace("pgrp", std::move(f.pgrp));
    // Copied rather than moved, because the next poll compares this start time to tell a reused
    // process id.
    if (f.starttime) fields.V.emplace("starttime", *f.starttime);
    if (f.cpuset) fields.V.emplace("cpuset", std::move(*f.cpuset));
    fields.V.emplace("cmdline", std::move(f.cmdline));
    if (f.capabilities) {
      for (int set = 0; set < kCapabilitySets; set++) {
        fields.V.emplace(std::string("task_status_taskmax__") + kCapabilityKeys[set],
                         CapabilityText((*f.capabilities)[set]));
      }
    }
    return fields;
  }

  const std::shared_ptr<const EventAnnotations> annotations_;
  const core::Duration interval_;
  const int64_t clkTck_;
  OriginHolder origin_;
  std::vector<std::string> names_;  // prefixed, in event order
  Collector collector_;
  std::atomic<bool> closed_{false};

  // The last snapshot that succeeded. The texts of records that gave an event have been moved out,
  // but their counters and start time are still valid.
  Snapshot previous_;
  Snapshot current_;  // the snapshot being compared; its records are reused by the next
  bool inCycle_ = false;
  std::vector<EventPtr> events_;
  size_t next_ = 0;
};

}  // namespace

core::Result<std::shared_ptr<Input>> NewProcStatsInput(std::shared_ptr<const Info> systemInfo,
                                                       EventAnnotations annotations, core::Duration interval,
                                                       std::string pathProc, const EventFields& fields,
                                                       int64_t clkTck, bool includeSystemThreads,
                                                       std::string prefix, core::Clock& clock) {
  // Set before the input is built, so that the configuration and the events carry the same Type.
  if (annotations.Type.empty()) annotations.Type = "proc_stats";
  return std::shared_ptr<Input>(std::make_shared<procStatsInput>(
      std::move(systemInfo), std::move(annotations), interval, std::move(pathProc),
      WithPeriodSec(fields, interval), clkTck, includeSystemThreads, prefix, clock));
}

}  // namespace fernwick::pipeline::input::system::proc
