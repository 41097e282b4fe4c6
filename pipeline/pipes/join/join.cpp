/*
 * Merges lines by reading the source in a loop until something closes the held group. A
 * continuation is appended; a line that starts a new group pushes the old one out and is held in
 * its place, so it is returned by a later call. Source errors go to the held group, which either
 * releases itself or passes the error on. The group lives across calls of Next without a lock, so
 * a pipe serves one caller at a time.
 */
#include "pipeline/pipes/join/join.h"

#include "core/log/log.h"
#include "pipeline/pipes/builder_func.h"
#include "pipeline/pipes/held_group.h"
#include "pipeline/pipes/live_count.h"

namespace fernwick::pipeline::pipes::join {
namespace {

class JoinPipe final : public Pipe {
 public:
  JoinPipe(core::Regexp pattern, core::Duration interval, core::Duration wait, int64_t max_size,
           core::Clock& clock)
      : pattern_(std::move(pattern)),
        interval_(interval),
        wait_(wait),
        max_size_(max_size),
        clock_(clock),
        hold_("pipe_join_merges_counter") {}

  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    core::log::Debug().Printf("{}", pattern_.String());
    return {};
  }
  std::string_view Name() const override { return "join"; }

  core::Result<EventPtr> Next(const Context& ctx, Source& source) override {
    // Read once per call, so a group begun in this call and the wait check that may end it use the
    // same time.
    const core::Time now = clock_.Now();
    for (;;) {
      core::Result<EventPtr> r = source.Next(ctx);
      if (!r.ok()) return hold_.OnSourceError(r.error(), ctx, now, wait_);
      EventPtr event = std::move(*r);
      if (hold_.empty()) {
        hold_.Start(std::move(event), now);
        continue;
      }
      if (StartsNewGroup(*event)) {
        EventPtr out = hold_.Release();
        hold_.Start(std::move(event), now);
        return out;
      }
      hold_.Append(std::move(event));
    }
  }

  core::Error Close() override {
    live_.Release();
    return {};
  }

 private:
  // Needs a held group. The interval runs from its first line, not the latest: with 5s, lines at
  // 0s, 4s and 6s split before the third.
  bool StartsNewGroup(const Event& event) const {
    return pattern_.MatchString(event.Message.view()) ||
           event.Time > core::AddSaturating(hold_.first().Time, interval_) ||
           hold_.WouldExceed(event.Message.size(), max_size_);
  }

  const core::Regexp pattern_;
  const core::Duration interval_;
  const core::Duration wait_;
  const int64_t max_size_;
  core::Clock& clock_;
  HeldGroup hold_;
  LiveToken live_{"pipe_join_count_rate"};
};

}  // namespace

std::shared_ptr<PipeBuilder> NewBuilder(core::Regexp pattern, core::Duration interval, core::Duration wait,
                                        int64_t max_size, core::Clock& clock) {
  // The clock is captured by reference and must outlive the builder and its pipes; the other
  // settings are copied.
  return NewBuilderFunc([=, &clock]() -> core::Result<std::shared_ptr<Pipe>> {
    return NewPipe(pattern, interval, wait, max_size, clock);
  });
}

std::shared_ptr<Pipe> NewPipe(core::Regexp pattern, core::Duration interval, core::Duration wait,
                              int64_t max_size, core::Clock& clock) {
  return std::make_shared<JoinPipe>(std::move(pattern), interval, wait, max_size, clock);
}

}  // namespace fernwick::pipeline::pipes::join
