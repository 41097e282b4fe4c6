/*
 * Rejoins pieces of a line by holding an unfinished piece and appending to it until one ends with
 * a line break. A complete line that finds nothing held passes straight through. When the interval
 * or size limit closes a group, the piece that caused it becomes the new held group, and if that
 * piece is already complete, the next call returns it before reading the source. Source errors are
 * left to the held group, which releases itself or passes them on.
 */
#include "pipeline/pipes/partial/partial.h"

#include <optional>

#include "pipeline/pipes/builder_func.h"
#include "pipeline/pipes/held_group.h"
#include "pipeline/pipes/live_count.h"

namespace fernwick::pipeline::pipes::partial {
namespace {

// An empty message counts as unfinished, so it is held rather than passed on.
bool EndsWithLineBreak(const Event& event) {
  const std::string_view m = event.Message.view();
  return !m.empty() && m.back() == '\n';
}

class PartialPipe final : public Pipe {
 public:
  PartialPipe(core::Duration interval, core::Duration wait, int64_t max_size, core::Clock& clock)
      : interval_(interval),
        wait_(wait),
        max_size_(max_size),
        clock_(clock),
        hold_("pipe_partial_merges_counter") {}

  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return {};
  }
  std::string_view Name() const override { return "partial"; }

  core::Result<EventPtr> Next(const Context& ctx, Source& source) override {
    // A complete piece that arrived just as the group before it was let go stands on its own.
    if (!hold_.empty() && hold_.EndsWithLineBreak()) return hold_.Release();
    // The time of this pass, read once it is needed: most lines are complete and pass without it.
    std::optional<core::Time> pass_time;
    // The first call fixes the time for the rest of the pass, so a group's start and a later wait
    // check in the same pass agree.
    auto now = [&] {
      if (!pass_time) pass_time = clock_.Now();
      return *pass_time;
    };
    for (;;) {
      core::Result<EventPtr> r = source.Next(ctx);
      if (!r.ok()) return hold_.OnSourceError(r.error(), ctx, now(), wait_);
      EventPtr event = std::move(*r);
      if (hold_.empty()) {
        if (EndsWithLineBreak(*event)) return event;
        hold_.Start(std::move(event), now());
        continue;
      }
      // With a maximum of 4, a held "abc" and a new "de" would make 5 bytes, so "abc" goes out and
      // "de" is held.
      if (event->Time > core::AddSaturating(hold_.first().Time, interval_) ||
          hold_.WouldExceed(event->Message.size(), max_size_)) {
        EventPtr out = hold_.Release();
        hold_.Start(std::move(event), now());
        return out;
      }
      // Must be read before Append, which takes the event and moves its message away.
      const bool complete = EndsWithLineBreak(*event);
      hold_.Append(std::move(event));
      if (complete) return hold_.Release();
    }
  }

  core::Error Close() override {
    live_.Release();
    return {};
  }

 private:
  const core::Duration interval_;
  const core::Duration wait_;
  const int64_t max_size_;
  core::Clock& clock_;
  HeldGroup hold_;
  LiveToken live_{"pipe_partial_count_rate"};
};

}  // namespace

std::shared_ptr<PipeBuilder> NewBuilder(core::Duration interval, core::Duration wait, int64_t max_size,
                                        core::Clock& clock) {
  // The clock is held by reference, so it has to outlive the builder and the pipes built from it.
  return NewBuilderFunc([=, &clock]() -> core::Result<std::shared_ptr<Pipe>> {
    return NewPipe(interval, wait, max_size, clock);
  });
}

std::shared_ptr<Pipe> NewPipe(core::Duration interval, core::Duration wait, int64_t max_size,
                              core::Clock& clock) {
  return std::make_shared<PartialPipe>(interval, wait, max_size, clock);
}

}  // namespace fernwick::pipeline::pipes::partial
