#include "pipeline/output/splunk/index_separator.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/close_signal.h"
#include "core/duration.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/mutex.h"
#include "core/task.h"
#include "pipeline/output/splunk/writer.h"

namespace fernwick::pipeline::output::splunk {
namespace {

int64_t UnixSeconds(core::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class SplunkIndexSeparator final : public Output {
 public:
  SplunkIndexSeparator(WriterSettings settings, core::Duration clean_period);
  ~SplunkIndexSeparator() override { (void)Close(); }  // owners that care close first

  void Flush(bool final) override;
  core::Error Initialize(const Context&) override { return {}; }
  std::string_view Name() const override { return "splunk-index-split"; }
  void Publish(const Context& ctx, EventPtr event) override;
  core::Error Close() override;
  void StopWaiting() override;

 private:
  // One writer. `users` counts the tasks publishing to or flushing it outside the lock; the cleaner leaves
  // a writer in use alone, whatever its last use says, and one that still holds events.
  struct Entry {
    std::string index;
    std::shared_ptr<Writer> v;
    std::atomic<int64_t> ts{0};  // last use, Unix seconds
    std::atomic<int> users{0};
  };
  // Holds an entry in use while it lives.
  class Use {
   public:
    explicit Use(std::shared_ptr<Entry> e) : e_(std::move(e)) { e_->users.fetch_add(1); }
    ~Use() {
      if (e_) e_->users.fetch_sub(1);
    }
    Use(Use&& other) noexcept = default;
    Writer& output() const { return *e_->v; }

   private:
    std::shared_ptr<Entry> e_;
  };

  std::shared_ptr<Entry> Make(const std::string& index) FW_REQUIRES(mu_);
  // The writer of `index`, made when there is none; nothing once the separator is closed.
  std::optional<Use> Acquire(std::string_view index);
  void Cleaner();
  void Clean();

  const WriterSettings settings_;
  const core::Duration clean_period_;
  core::Clock& clock_;
  core::metrics::Rate* outputs_rate_;
  core::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> output_ FW_GUARDED_BY(mu_);
  bool closed_ FW_GUARDED_BY(mu_) = false;
  bool stopping_ FW_GUARDED_BY(mu_) = false;
  core::CloseSignal stop_cleaner_;
  core::Task cleaner_;
};

SplunkIndexSeparator::SplunkIndexSeparator(WriterSettings settings, core::Duration clean_period)
    : settings_(std::move(settings)),
      clean_period_(clean_period),
      clock_(*settings_.clock),
      outputs_rate_(core::metrics::GetRate("splunk_index_separator_outputs_counter")) {
  {
    core::WriterLock lock(mu_);
    Make(settings_.defaultIndex);
    // One writer serves both when the metrics index is the default index.
    if (!settings_.defaultMetricsIndex.empty() && settings_.defaultMetricsIndex != settings_.defaultIndex) {
      Make(settings_.defaultMetricsIndex);
    }
  }
  if (clean_period_ > core::Duration::zero()) cleaner_ = core::Task("index-cleaner", [this] { Cleaner(); });
}

std::shared_ptr<SplunkIndexSeparator::Entry> SplunkIndexSeparator::Make(const std::string& index) {
  WriterSettings s = settings_;
  s.id = fmt::format("{}index=\"{}\" ", settings_.id, index);
  auto entry = std::make_shared<Entry>();
  entry->index = index;
  entry->v = std::make_shared<Writer>(std::move(s));
  Context ctx;
  ctx.OutputName = entry->v->Name();
  (void)entry->v->Initialize(ctx);  // a writer's start cannot fail
  if (stopping_) entry->v->StopWaiting();
  entry->ts.store(UnixSeconds(clock_.Now()));
  output_[index] = entry;
  return entry;
}

std::optional<SplunkIndexSeparator::Use> SplunkIndexSeparator::Acquire(std::string_view index) {
  {
    core::ReaderLock lock(mu_);
    auto it = output_.find(index);
    if (it != output_.end()) {
      Use use(it->second);
      it->second->ts.store(UnixSeconds(clock_.Now()), std::memory_order_relaxed);
      return use;
    }
  }
  core::WriterLock lock(mu_);
  if (closed_) return std::nullopt;
  auto it = output_.find(index);
  if (it != output_.end()) return Use(it->second);
  std::shared_ptr<Entry> entry = Make(std::string(index));
  outputs_rate_->Value(static_cast<int64_t>(output_.size()));
  return Use(entry);
}

void SplunkIndexSeparator::Publish(const Context& ctx, EventPtr event) {
  if (!settings_.defaultMetricsIndex.empty() && event->Annotations().Index.empty()) {
    event->MutableAnnotations().Index =
        event->Metrics.empty() ? settings_.defaultIndex : settings_.defaultMetricsIndex;
  }
  std::optional<Use> use = Acquire(event->Annotations().Index);
  if (!use) {
    core::log::Debug().Printf("the index separator is closed; an event is left unsent");
    event->GiveUpAck();
    return;
  }
  // A full queue blocks here, with no lock held.
  use->output().Publish(ctx, std::move(event));
}

void SplunkIndexSeparator::Flush(bool final) {
  std::vector<Use> uses;
  {
    core::ReaderLock lock(mu_);
    uses.reserve(output_.size());
    for (const auto& [index, entry] : output_) uses.emplace_back(entry);
  }
  for (const Use& use : uses) use.output().Flush(final);
}

void SplunkIndexSeparator::Cleaner() {
  core::Time next = clock_.Now() + clean_period_;
  while (!stop_cleaner_.WaitUntil(next, clock_)) {
    Clean();
    const core::Time now = clock_.Now();
    while (next <= now) next += clean_period_;
  }
}

void SplunkIndexSeparator::Clean() {
  const int64_t now = UnixSeconds(clock_.Now());
  std::vector<std::shared_ptr<Entry>> idle;
  {
    core::WriterLock lock(mu_);
    for (auto it = output_.begin(); it != output_.end();) {
      Entry& e = *it->second;
      const core::Duration idle_for = std::chrono::seconds(now - e.ts.load(std::memory_order_relaxed));
      // A writer still retrying a batch is kept however long ago its last event came: closing it would
      // give the batch up, and the events would be sent again only after a restart.
      if (it->first.empty() || e.users.load() > 0 || idle_for < clean_period_ || !e.v->Idle()) {
        ++it;
        continue;
      }
      core::log::Debug().Printf("deleting outdated index '{}' (clean period = {}, last used = {} ago)",
                                it->first, core::FormatDuration(clean_period_),
                                core::FormatDuration(idle_for));
      idle.push_back(it->second);
      it = output_.erase(it);
    }
  }
  // Closed outside the lock: a final post to a slow collector must not stop every other index.
  for (const std::shared_ptr<Entry>& e : idle) {
    core::log::Debug().Printf("closing '{}'", e->index);
    core::Error err = e->v->Close();
    if (!err.ok()) {
      core::log::Warn().Printf("failed to close the output for index {}. {}", e->index, err);
    } else {
      core::log::Debug().Printf("cleaned index '{}'", e->index);
    }
  }
}

void SplunkIndexSeparator::StopWaiting() {
  core::WriterLock lock(mu_);
  stopping_ = true;
  for (const auto& [index, entry] : output_) entry->v->StopWaiting();
}

core::Error SplunkIndexSeparator::Close() {
  stop_cleaner_.Close();
  if (cleaner_.joinable()) cleaner_.Join();
  core::WriterLock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  {
    std::vector<core::Task> closers;
    closers.reserve(output_.size());
    for (const auto& [index, entry] : output_) {
      closers.emplace_back("index-close", [entry = entry] {
        core::Error err = entry->v->Close();
        if (!err.ok())
          core::log::Warn().Printf("failed to close splunk output for index {}. {}", entry->index, err);
      });
    }
  }  // every closer is joined here
  output_.clear();
  return {};
}

}  // namespace

core::Result<std::shared_ptr<Output>> NewSplunkIndexSeparator(WriterSettings settings,
                                                              core::Duration cleanPeriod) {
  return std::shared_ptr<Output>(std::make_shared<SplunkIndexSeparator>(std::move(settings), cleanPeriod));
}

}  // namespace fernwick::pipeline::output::splunk
