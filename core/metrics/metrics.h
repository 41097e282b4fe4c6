// The process's own metrics: counters, rates and timers found by name in one registry and created on first
// use. Components look a metric up once, keep the pointer, and update it cheaply from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/mutex.h"

namespace fernwick::core::metrics {

// A 64-bit count. Every pipeline task bumps the same few counters (the logger's among them), so the count
// is spread over cache-line-sized cells, one picked per thread: an increment stays one uncontended atomic
// add, and reading sums the cells.
class Counter {
 public:
  void Increment() { Cell().fetch_add(1, std::memory_order_relaxed); }
  // Adds a positive delta; zero does nothing and a negative one is refused ("Negative counter delta").
  void Add(int64_t delta);
  // Sets the value, for gauges. Increments racing with it may land before or after.
  void Store(int64_t value);
  int64_t Get() const;

 private:
  static constexpr size_t kCells = 16;
  struct alignas(64) Padded {
    std::atomic<int64_t> value{0};
  };
  std::atomic<int64_t>& Cell();

  Padded cells_[kCells];
};

struct RateReport {
  int64_t Max = 0;
  int64_t Min = 0;
  int64_t Avg = 0;
  int64_t Count = 0;
  int64_t Sum = 0;
};

// Statistics of integer samples.
class Rate {
 public:
  void Value(int64_t sample);
  // Forgets every sample; until the next one the rate is left out of reports.
  void Reset();
  // The statistics, or nothing before the first sample.
  std::optional<RateReport> Get() const;

 private:
  struct Accumulation {
    int64_t min, max, sum, count;
  };
  mutable Mutex mu_;
  std::optional<Accumulation> value_ FW_GUARDED_BY(mu_);
};

class Timer;

// One running measurement; Done records the time since Start.
class Deferred {
 public:
  void Done();

 private:
  friend class Timer;
  Deferred(Timer* timer, Clock* clock, Duration started) : timer_(timer), clock_(clock), started_(started) {}
  Timer* timer_;
  Clock* clock_;
  Duration started_;
};

// A rate of elapsed times in nanoseconds.
class Timer {
 public:
  Deferred Start(Clock& clock = SystemClock()) { return Deferred(this, &clock, clock.Monotonic()); }
  void Record(Duration elapsed) { rate_.Value(elapsed.count()); }
  Rate& rate() { return rate_; }
  const Rate& rate() const { return rate_; }

 private:
  Rate rate_;
};

inline void Deferred::Done() { timer_->Record(clock_->Monotonic() - started_); }

// Get or create by name. Counters, rates and timers have separate name spaces. The returned metric lives as
// long as the process.
Counter* GetCounter(std::string_view name);
Rate* GetRate(std::string_view name);
Timer* GetTimer(std::string_view name);

// The JSON list of every metric in creation order: [{"Type":"counter","Name":"...","Value":12}, ...]; rates
// and timers appear once they have a sample. Indented output puts every element and member on its own line.
std::string ReportList(bool indent);

}  // namespace fernwick::core::metrics
