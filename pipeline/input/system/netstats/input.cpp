/*
 * Compares successive readings of an interface counters file and emits the differences as metrics
 * events. Next drives the cycle: its first call takes a reading through collect, which queues one
 * difference per interface known from the reading before; further calls drain the queue, and the
 * NoData that ends it makes the following call read again. Initialize takes the baseline reading.
 * ReadNetDev and AddInterface do the parsing and keep no state of their own, while the input holds
 * the last good reading in prv_.
 */
#include "pipeline/input/system/netstats/input.h"

#include <vector>

#include "core/log/log.h"
#include "pipeline/event.h"
#include "pipeline/input/system/files.h"
#include "pipeline/input/system/stats.h"

namespace fernwick::pipeline::input::system::netstats {
namespace {

// The interface name and its 16 counters, eight received and eight transmitted.
constexpr size_t kFields = 17;
// The fields read, by index, and where they go.
constexpr size_t kReadFields[] = {1, 2, 3, 4, 9, 10, 11, 12};
// Parallel to kReadFields and kMetricNames, so the three must change together: index 4 is field 9
// of the line, tBytes and "t_bytes".
int64_t networkStat::*const kCounters[] = {
    &networkStat::rBytes, &networkStat::rPackets, &networkStat::rErrs, &networkStat::rDrop,
    &networkStat::tBytes, &networkStat::tPackets, &networkStat::tErrs, &networkStat::tDrop};
constexpr const char* kMetricNames[] = {"r_bytes", "r_packets", "r_errs", "r_drop",
                                        "t_bytes", "t_packets", "t_errs", "t_drop"};

class netStatsInput final : public Input {
 public:
  netStatsInput(core::Duration interval, EventAnnotations annotations,
                std::shared_ptr<const EventFields> fields, std::string path, const std::string& prefix,
                core::Clock& clock)
      : interval_(interval),
        annotations_(std::make_shared<const EventAnnotations>(std::move(annotations))),
        origin_(NewOrigin(*annotations_, std::move(fields))),
        path_(std::move(path)),
        clock_(clock) {
    for (const char* name : kMetricNames) names_.push_back(prefix + name);
  }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    // The result is ignored on purpose of the contract that a missing file is no failure: the
    // input starts without a baseline, and the first good reading becomes it.
    collect();
    buf_.clear();
    inCycle_ = false;
    return IntervalConfiguration(interval_, annotations_, StreamingType::continuous);
  }

  std::string_view Name() const override { return "netstats"; }

  core::Result<EventPtr> Next(const Context&) override {
    // A failed reading leaves inCycle_ false, so the next call tries the file again.
    if (!inCycle_ && !collect()) return core::Error::NoData();
    if (next_ < buf_.size()) return MakeEvent(buf_[next_++]);
    inCycle_ = false;
    return core::Error::NoData();
  }

 private:
  // Reads the file and fills the cycle's list with the growth of every interface read before too. A
  // failed reading forgets the previous one, so that the next reading only primes.
  bool collect() {
    // Taken once per reading, so the events of a cycle share one timestamp.
    ts_ = clock_.Now();
    buf_.clear();
    next_ = 0;
    const bool read = ReadNetDev(path_, lines_, current_);
    if (!read) current_.clear();
    // From here on prv_ is the new reading and current_ the older one. After a failure prv_ is
    // empty, so the next good reading finds nothing to compare with.
    std::swap(prv_, current_);
    if (!read) return false;
    buf_.reserve(prv_.size());
    for (const auto& [name, now] : prv_) {
      auto before = current_.find(name);
      if (before == current_.end()) continue;
      networkStat d;
      d.device = name;
      // A counter that went back gives a negative difference: 10 after 1000 is reported as -990.
      for (auto counter : kCounters) d.*counter = SubtractSaturating(now.*counter, before->second.*counter);
      buf_.push_back(std::move(d));
    }
    // Set even when the list is empty, as on a first good reading; Next then ends the cycle at
    // once.
    inCycle_ = true;
    return true;
  }

  EventPtr MakeEvent(const networkStat& d) {
    std::vector<EventMetricValue> metrics;
    metrics.reserve(std::size(kCounters));
    for (size_t i = 0; i < std::size(kCounters); i++) {
      metrics.push_back(EventMetricValue{names_[i], static_cast<double>(d.*kCounters[i])});
    }
    EventFields fields = NewEventFieldsWithSize(1);
    fields.V.emplace("device", d.device);
    return NewMetricsEvent(ts_, origin_.Share(), std::move(fields), std::move(metrics));
  }

  const core::Duration interval_;
  // Declared before origin_, whose initialiser reads through this pointer.
  const std::shared_ptr<const EventAnnotations> annotations_;
  OriginHolder origin_;
  const std::string path_;
  core::Clock& clock_;
  std::vector<std::string> names_;

  Reading prv_;
  Reading current_;  // the reading before prv_ while a cycle is prepared
  std::string lines_;
  bool inCycle_ = false;
  core::Time ts_;
  std::vector<networkStat> buf_;
  size_t next_ = 0;
};

}  // namespace

bool ReadNetDev(const std::string& path, std::string& buffer, Reading& out) {
  out.clear();
  LineScanner lines(buffer);
  if (core::Error err = lines.Open(path); !err.ok()) {
    core::log::Debug().Printf("failed to read {}. {}", path, err);
    return false;
  }
  std::string_view line;
  int headers = 0;
  while (headers < 2 && lines.Next(line)) headers++;
  // Fewer than two lines count as a failed reading, while two headers without interfaces are a
  // good, empty one.
  if (headers < 2) {
    core::log::Debug().Printf("file does not have lines for headers {}", path);
    return false;
  }
  std::vector<std::string_view> fields;
  fields.reserve(kFields);
  while (lines.Next(line)) AddInterface(line, path, fields, out);
  if (core::Error err = lines.Close(); !err.ok()) {
    core::log::Debug().Printf("failed to close {}. {}", path, err);
  }
  return true;
}

void AddInterface(std::string_view line, const std::string& path, std::vector<std::string_view>& fields,
                  Reading& out) {
  SplitFields(line, fields);
  if (fields.size() != kFields) {
    core::log::Debug().Printf("unexpected number of fields in the {}", path);
    return;
  }
  networkStat stat;
  // Drops the last character, the colon behind the name: "eth0:" becomes "eth0".
  stat.device.assign(fields[0].substr(0, fields[0].size() - 1));
  for (size_t i = 0; i < std::size(kReadFields); i++) {
    const std::string_view text = fields[kReadFields[i]];
    int64_t value = 0;
    if (core::Error err = ParseInt64(text, value); !err.ok()) {
      core::log::Debug().Printf("failed to parse value {} as string from {}", text, path);
      value = 0;
    }
    stat.*kCounters[i] = value;
  }
  // Copied before the call because stat, which holds the name, is moved in it. A second line for
  // the same interface replaces the first.
  std::string name = stat.device;
  out.insert_or_assign(std::move(name), std::move(stat));
}

core::Result<std::shared_ptr<Input>> NewNetStatsInput(EventAnnotations annotations, core::Duration interval,
                                                      const EventFields& fields, std::string path,
                                                      std::string prefix, core::Clock& clock) {
  if (annotations.Type.empty()) annotations.Type = "net_stats";
  return std::shared_ptr<Input>(std::make_shared<netStatsInput>(
      interval, std::move(annotations), WithPeriodSec(fields, interval), std::move(path), prefix, clock));
}

}  // namespace fernwick::pipeline::input::system::netstats
