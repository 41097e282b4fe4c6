/*
 * Runs a background task that turns the metrics registry into a report string and hands it to a
 * callback. Collect moves the state from idle to collecting and starts the task; Close moves it to
 * closed, signals the task and joins it. No step leads back to idle, so a publisher collects at
 * most once. Write needs neither the state nor the task.
 */
#include "core/metrics/publisher.h"

#include <nlohmann/json.hpp>

#include "core/close_signal.h"
#include "core/metrics/registry.h"
#include "core/task.h"

namespace fernwick::core::metrics {
namespace {

nlohmann::json TagsJson(const Tags& tags) {
  nlohmann::json out = nlohmann::json::object();  // std::map underneath: keys in ascending order
  for (const auto& [key, value] : tags) {
    std::visit([&, k = &key](const auto& v) { out[*k] = v; }, value);
  }
  return out;
}

class PublisherImpl final : public Publisher {
 public:
  PublisherImpl(Duration period, Clock& clock) : period_(period), clock_(clock) {}
  ~PublisherImpl() override {
    // Destroying a publisher that still collects delivers one last report before its members go,
    // so whatever the callback refers to must still be alive here.
    if (task_.joinable()) {
      close_.Close();
      task_.Join();
    }
  }

  Error Collect(Tags tags, ReportCallback callback) override {
    {
      MutexLock lock(Registry::Instance().mutex());
      if (state_ != State::kIdle) return Error("collector already set");
      state_ = State::kCollecting;
    }
    task_ = Task("metrics",
                 [this, tags = std::move(tags), callback = std::move(callback)] { Run(tags, callback); });
    return Error();
  }

  Error Close() override {
    {
      MutexLock lock(Registry::Instance().mutex());
      if (state_ != State::kCollecting) return Error("already closed");
      state_ = State::kClosed;
    }
    // Signal and join come after the lock is released: the task's last report walks the registry
    // under the same mutex, so joining while holding it would deadlock.
    close_.Close();
    task_.Join();
    return Error();
  }

  Error Write(const WriteFunction& write, bool indent) override {
    return write(Registry::Instance().ReportList(indent));
  }

 private:
  enum class State { kIdle, kCollecting, kClosed };

  void Run(const Tags& tags, const ReportCallback& callback) {
    // The tags cannot change during a collection, so they are serialised once. The replace handler
    // turns invalid UTF-8 into U+FFFD where dump would otherwise throw.
    const std::string tags_json =
        TagsJson(tags).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Time next = clock_.Now() + period_;
    while (true) {
      // The result is acted on only after the callback, which is what gives a closing publisher
      // its final report.
      const bool closing = close_.WaitUntil(next, clock_);
      const Time now = clock_.Now();
      next += period_;
      // Deadlines advance from the previous deadline, so delays do not add up. Periods missed
      // entirely are skipped: with a period of 1h and a deadline of 10:00, waking at 11:30 gives
      // 11:00, already past, so the next is 12:30.
      if (next <= now) next = now + period_;

      std::string report = "{\"Timestamp\":";
      report +=
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
      report += ",\"Tags\":";
      report += tags_json;
      report += ",\"Metrics\":";
      report += Registry::Instance().ReportList(false);
      report += '}';
      callback(report);
      if (closing) return;
    }
  }

  const Duration period_;
  Clock& clock_;
  State state_ = State::kIdle;  // guarded by the registry's mutex
  CloseSignal close_;
  Task task_;
};

}  // namespace

std::unique_ptr<Publisher> NewPublisher(Duration period, Clock& clock) {
  return std::make_unique<PublisherImpl>(period, clock);
}

Publisher& GetPublisher() {
  // Created on first use and never deleted, so it stays usable while other statics are destroyed
  // at exit.
  static PublisherImpl* p = new PublisherImpl(std::chrono::hours(1), SystemClock());
  return *p;
}

}  // namespace fernwick::core::metrics
