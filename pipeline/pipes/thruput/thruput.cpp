#include "pipeline/pipes/thruput/thruput.h"

#include <atomic>

#include "core/log/log.h"
#include "pipeline/pipes/per_second.h"

namespace fernwick::pipeline::pipes::thruput {
namespace {

// The budget shared by every pipe built from it; only changed atomically, from any pipeline task.
class Budget final : public PipeBuilder, public std::enable_shared_from_this<Budget> {
 public:
  Budget(std::string name, int64_t bytes_per_second, core::Clock& clock)
      : name_(std::move(name)),
        bytes_per_second_(bytes_per_second),
        clock_(clock),
        current_second_(UnixSecond(clock_.Now())),
        warnings_(current_second_.load()) {}

  core::Result<std::shared_ptr<Pipe>> Build() override;

  const std::string& name() const { return name_; }

  // Whether the budget of the current second is spent; warns at most once a minute when it is.
  bool Spent() {
    const int64_t now = UnixSecond(clock_.Now());
    int64_t second = current_second_.load();
    int64_t bytes = bytes_.load();
    if (now != second) {
      if (current_second_.compare_exchange_strong(second, now)) {
        // Bytes added since they were read stay counted in the new second.
        bytes = bytes_.fetch_sub(bytes) - bytes;
      } else {
        bytes = bytes_.load();
      }
    }
    if (bytes <= bytes_per_second_) return false;
    if (warnings_.Due(now)) {
      core::log::Warn().Printf("pipeline is getting throttled - {} - maximum thruput = {} bytes per second",
                               name_, bytes_per_second_);
    }
    return true;
  }

  void Count(size_t bytes) { bytes_.fetch_add(static_cast<int64_t>(bytes)); }

 private:
  const std::string name_;
  const int64_t bytes_per_second_;
  core::Clock& clock_;
  std::atomic<int64_t> current_second_;
  std::atomic<int64_t> bytes_{0};
  WarningClock warnings_;
};

class ThruputPipe final : public Pipe {
 public:
  explicit ThruputPipe(std::shared_ptr<Budget> budget) : budget_(std::move(budget)) {}

  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return {};
  }
  std::string_view Name() const override { return budget_->name(); }

  core::Result<EventPtr> Next(const Context& ctx, Source& source) override {
    if (budget_->Spent()) return core::Error::NoData();
    core::Result<EventPtr> r = source.Next(ctx);
    if (r.ok()) {
      const Event& e = **r;
      const std::string_view output =
          e.Annotations().Output.empty() ? ctx.OutputName : std::string_view(e.Annotations().Output);
      if (output != "devnull") budget_->Count(e.Message.size());
    }
    return r;
  }

 private:
  std::shared_ptr<Budget> budget_;
};

core::Result<std::shared_ptr<Pipe>> Budget::Build() {
  return std::shared_ptr<Pipe>(std::make_shared<ThruputPipe>(shared_from_this()));
}

}  // namespace

std::shared_ptr<PipeBuilder> NewPipeBuilder(std::string name, int64_t bytes_per_second, core::Clock& clock) {
  return std::make_shared<Budget>(std::move(name), bytes_per_second, clock);
}

}  // namespace fernwick::pipeline::pipes::thruput
