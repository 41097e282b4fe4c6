/*
 * Measures the file system behind one path at each poll and turns the five figures into one
 * metrics event. NewPathInput completes the annotations and copies the fields, Initialize hands
 * out the interval and the shared annotations, and Next does the measuring. Nothing is remembered
 * between polls, so a failed one does not affect the next.
 */
#include "pipeline/input/system/mounts/path_input.h"

#include <vector>

#include "core/log/log.h"
#include "core/mount/mount.h"
#include "pipeline/event.h"
#include "pipeline/input/system/stats.h"

namespace fernwick::pipeline::input::system::mounts {
namespace {

class pathInput final : public Input {
 public:
  pathInput(core::Duration interval, EventAnnotations annotations, std::shared_ptr<const EventFields> fields,
            std::string path, const std::string& prefix, core::Clock& clock)
      : interval_(interval),
        annotations_(std::make_shared<const EventAnnotations>(std::move(annotations))),
        origin_(NewOrigin(*annotations_, std::move(fields))),
        path_(std::move(path)),
        names_{prefix + "total", prefix + "free", prefix + "avail", prefix + "inodes", prefix + "inodesFree"},
        clock_(clock) {}

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    return IntervalConfiguration(interval_, annotations_, StreamingType::periodic);
  }

  std::string_view Name() const override { return "mount_usage"; }

  core::Result<EventPtr> Next(const Context&) override {
    // Taken before the measurement, so the event's time does not include the duration of the call.
    const core::Time now = clock_.Now();
    core::Result<core::mount::Stats> stats = core::mount::GetStats(path_);
    if (!stats.ok()) {
      core::log::Warn().Printf("failed to statfs from {}. {}", path_, stats.error());
      // The cause goes to the log; the caller sees just that this poll has no data.
      return core::Error::NoData();
    }
    // Same order as names_, since the two are paired by index.
    const uint64_t values[] = {stats->Total, stats->Free, stats->Avail, stats->INodes, stats->INodesFree};
    std::vector<EventMetricValue> metrics;
    metrics.reserve(std::size(values));
    for (size_t i = 0; i < std::size(values); i++) {
      // A double is exact up to 2^53, so byte counts above about 9 petabytes may be rounded.
      metrics.push_back(EventMetricValue{names_[i], static_cast<double>(values[i])});
    }
    return NewMetricsEvent(now, origin_, EventFields(), std::move(metrics));
  }

 private:
  const core::Duration interval_;
  // Must stay declared before origin_: members are initialized in declaration order, and origin_
  // is built from *annotations_.
  const std::shared_ptr<const EventAnnotations> annotations_;
  const OriginRef origin_;
  const std::string path_;
  // Joined once, not at each poll: the prefix "docker.mount." gives "docker.mount.total".
  const std::string names_[5];
  // Held by reference, so the clock must outlive the input.
  core::Clock& clock_;
};

}  // namespace

core::Result<std::shared_ptr<Input>> NewPathInput(EventAnnotations annotations, core::Duration interval,
                                                  const EventFields& fields, std::string path,
                                                  std::string prefix, core::Clock& clock) {
  // Has to come before `path` is moved into the input below.
  if (annotations.Source.empty()) annotations.Source = path;
  if (annotations.Type.empty()) annotations.Type = "mount_usage";
  return std::shared_ptr<Input>(std::make_shared<pathInput>(interval, std::move(annotations),
                                                            std::make_shared<EventFields>(fields.Clone()),
                                                            std::move(path), prefix, clock));
}

}  // namespace fernwick::pipeline::input::system::mounts
