#include "pipeline/pipes/timecorrection/timecorrection.h"

#include "core/duration.h"
#include "core/log/log.h"
#include "pipeline/pipes/per_second.h"

namespace fernwick::pipeline::pipes::timecorrection {
namespace {

std::optional<core::Duration> Bound(std::optional<core::Duration> d) {
  if (d && d->count() == 0) return std::nullopt;
  return d;
}

std::string BoundText(const std::optional<core::Duration>& d) { return d ? core::FormatDuration(*d) : "Inf"; }

class Window final : public PipeBuilder, public std::enable_shared_from_this<Window> {
 public:
  Window(std::string name, std::optional<core::Duration> too_old, std::optional<core::Duration> too_new,
         core::Clock& clock)
      : name_(std::move(name)),
        too_old_(Bound(too_old)),
        too_new_(Bound(too_new)),
        clock_(clock),
        warnings_(UnixSecond(clock_.Now())) {}

  core::Result<std::shared_ptr<Pipe>> Build() override;

  const std::string& name() const { return name_; }

  // Whether the event lies inside the window; warns at most once a minute about one that does not.
  bool Inside(const Event& event) {
    const core::Time now = clock_.Now();
    const bool too_new = too_new_ && event.Time > core::AddSaturating(now, *too_new_);
    const bool too_old = too_old_ && event.Time < core::SubtractSaturating(now, *too_old_);
    if (!too_new && !too_old) return true;
    if (warnings_.Due(UnixSecond(now))) {
      core::log::Warn().Printf(
          "skipping too old or too new events - {} - events should be in the scope (-{}, +{}) ", name_,
          BoundText(too_old_), BoundText(too_new_));
    }
    return false;
  }

 private:
  const std::string name_;
  const std::optional<core::Duration> too_old_;
  const std::optional<core::Duration> too_new_;
  core::Clock& clock_;
  WarningClock warnings_;
};

class TimeCorrectionPipe final : public Pipe {
 public:
  explicit TimeCorrectionPipe(std::shared_ptr<Window> window) : window_(std::move(window)) {}

  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return {};
  }
  std::string_view Name() const override { return window_->name(); }

  core::Result<EventPtr> Next(const Context& ctx, Source& source) override {
    for (;;) {
      core::Result<EventPtr> r = source.Next(ctx);
      if (!r.ok() || window_->Inside(**r)) return r;
      (*r)->Ack();
    }
  }

 private:
  std::shared_ptr<Window> window_;
};

core::Result<std::shared_ptr<Pipe>> Window::Build() {
  return std::shared_ptr<Pipe>(std::make_shared<TimeCorrectionPipe>(shared_from_this()));
}

}  // namespace

std::shared_ptr<PipeBuilder> NewPipeBuilder(std::string name, std::optional<core::Duration> too_old,
                                            std::optional<core::Duration> too_new, core::Clock& clock) {
  return std::make_shared<Window>(std::move(name), too_old, too_new, clock);
}

}  // namespace fernwick::pipeline::pipes::timecorrection
