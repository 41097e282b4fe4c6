/*
 * Holds the process's counters, rates and timers and reports them as JSON. The free functions go
 * to one Registry, which finds a metric in the map of its kind or makes it, and lists it in all_
 * for ReportList. After that callers update through the pointer without the registry's lock:
 * counters by atomic adds, rates under a mutex of their own. A report takes the registry's mutex
 * first and each rate's inside it, so nothing may call the registry while holding a rate's.
 */
#include "core/metrics/metrics.h"

#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/metrics/registry.h"
#include "core/plain_error.h"

namespace fernwick::core::metrics {

namespace {

// Shared by all counters: a thread draws one number and uses the same cell index in each of them.
std::atomic<size_t> next_cell{0};

}  // namespace

std::atomic<int64_t>& Counter::Cell() {
  // Drawn at the thread's first count. The 17th thread gets 16 % 16 = 0 and shares cell 0, which
  // is why the cells must be atomic even though each thread keeps to one.
  thread_local const size_t cell = next_cell.fetch_add(1, std::memory_order_relaxed) % kCells;
  return cells_[cell].value;
}

void Counter::Add(int64_t delta) {
  if (delta < 0) {
    PlainError("Negative counter delta");
    return;
  }
  if (delta > 0) Cell().fetch_add(delta, std::memory_order_relaxed);
}

void Counter::Store(int64_t value) {
  // The whole value goes into cell 0 and the others are cleared, so that the sum is the value:
  // after Store(12) and one increment in cell 3, Get gives 13.
  cells_[0].value.store(value, std::memory_order_relaxed);
  for (size_t i = 1; i < kCells; i++) cells_[i].value.store(0, std::memory_order_relaxed);
}

int64_t Counter::Get() const {
  // Sum as unsigned: cells may individually wrap when gauges are stored over counts.
  uint64_t sum = 0;
  for (const Padded& c : cells_) sum += static_cast<uint64_t>(c.value.load(std::memory_order_relaxed));
  // Wrapping brings negative totals back: -7 in one cell and 1 in another sum to 2^64 - 6, which
  // converts to -6.
  return static_cast<int64_t>(sum);
}

void Rate::Value(int64_t sample) {
  MutexLock lock(mu_);
  if (!value_) {
    // The first sample sets both bounds, so a lone -3 is reported as maximum too, not a zero that
    // was never sampled.
    value_ = Accumulation{sample, sample, sample, 1};
    return;
  }
  if (sample > value_->max) value_->max = sample;
  if (sample < value_->min) value_->min = sample;
  // Plain 64-bit sums; an overflow wraps instead of being undefined.
  value_->sum = static_cast<int64_t>(static_cast<uint64_t>(value_->sum) + static_cast<uint64_t>(sample));
  value_->count++;
}

void Rate::Reset() {
  MutexLock lock(mu_);
  value_.reset();
}

std::optional<RateReport> Rate::Get() const {
  MutexLock lock(mu_);
  if (!value_) return std::nullopt;
  // Both structs are filled by position and their orders differ: Accumulation starts with min,
  // RateReport with Max. The count is at least 1 once value_ is set, so the division is defined;
  // it truncates toward zero, 3 / 2 giving 1.
  return RateReport{value_->max, value_->min, value_->sum / value_->count, value_->count, value_->sum};
}

Registry& Registry::Instance() {
  static Registry* registry = new Registry();  // never destroyed: tasks may count until the very end
  return *registry;
}

// The caller holds mu_. The map owns each metric through a unique_ptr, so the returned pointer
// stays good while the map grows.
template <typename T>
T* Registry::GetOrCreate(std::map<std::string, std::unique_ptr<T>, std::less<>>& map, std::string_view name,
                         Kind kind) {
  auto it = map.find(name);
  if (it != map.end()) return it->second.get();
  auto metric = std::make_unique<T>();
  T* raw = metric.get();
  map.emplace(std::string(name), std::move(metric));
  Entry entry{kind, std::string(name), nullptr};
  if constexpr (std::is_same_v<T, Counter>) entry.counter = raw;
  if constexpr (std::is_same_v<T, Rate>) entry.rate = raw;
  // A timer is listed by the rate inside it, so the report reads rates and timers alike.
  if constexpr (std::is_same_v<T, Timer>) entry.rate = &raw->rate();
  all_.push_back(std::move(entry));
  return raw;
}

Counter* Registry::GetCounter(std::string_view name) {
  MutexLock lock(mu_);
  return GetOrCreate(counters_, name, Kind::kCounter);
}
Rate* Registry::GetRate(std::string_view name) {
  MutexLock lock(mu_);
  return GetOrCreate(rates_, name, Kind::kRate);
}
Timer* Registry::GetTimer(std::string_view name) {
  MutexLock lock(mu_);
  return GetOrCreate(timers_, name, Kind::kTimer);
}

std::string Registry::ReportList(bool indent) {
  // The ordered variant keeps members as inserted, Type, Name, Value; the default json type would
  // sort them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  {
    // Held only while the entries are read, so turning the list into text does not keep lookups
    // waiting.
    MutexLock lock(mu_);
    for (const Entry& e : all_) {
      nlohmann::ordered_json item;
      switch (e.kind) {
        case Kind::kCounter:
          item["Type"] = "counter";
          item["Name"] = e.name;
          item["Value"] = e.counter->Get();
          break;
        case Kind::kRate:
        case Kind::kTimer: {
          std::optional<RateReport> r = e.rate->Get();
          // Continues the loop over all_, not just the switch, so an empty rate adds no item.
          if (!r) continue;
          item["Type"] = e.kind == Kind::kRate ? "rate" : "timer";
          item["Name"] = e.name;
          nlohmann::ordered_json value;
          value["Max"] = r->Max;
          value["Min"] = r->Min;
          value["Avg"] = r->Avg;
          value["Count"] = r->Count;
          value["Sum"] = r->Sum;
          item["Value"] = std::move(value);
          break;
        }
      }
      list.push_back(std::move(item));
    }
  }
  // Names come from code, but a stray byte must not make the whole report fail: replace it.
  return indent ? list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                : list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Counter* GetCounter(std::string_view name) { return Registry::Instance().GetCounter(name); }
Rate* GetRate(std::string_view name) { return Registry::Instance().GetRate(name); }
Timer* GetTimer(std::string_view name) { return Registry::Instance().GetTimer(name); }
std::string ReportList(bool indent) { return Registry::Instance().ReportList(indent); }

}  // namespace fernwick::core::metrics
