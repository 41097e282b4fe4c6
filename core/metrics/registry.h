// The process-wide registry behind GetCounter, GetRate and GetTimer. Internal to core/metrics.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics/metrics.h"
#include "core/mutex.h"

namespace fernwick::core::metrics {

class Registry {
 public:
  static Registry& Instance();

  Counter* GetCounter(std::string_view name);
  Rate* GetRate(std::string_view name);
  Timer* GetTimer(std::string_view name);
  std::string ReportList(bool indent);

  // Held while a publisher changes its collection state, as the registry's walk is.
  Mutex& mutex() { return mu_; }

 private:
  enum class Kind { kCounter, kRate, kTimer };
  struct Entry {
    Kind kind;
    std::string name;
    Counter* counter = nullptr;
    Rate* rate = nullptr;  // the timer's rate for timers
  };

  template <typename T>
  T* GetOrCreate(std::map<std::string, std::unique_ptr<T>, std::less<>>& map, std::string_view name,
                 Kind kind) FW_REQUIRES(mu_);

  Mutex mu_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_ FW_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<Rate>, std::less<>> rates_ FW_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<Timer>, std::less<>> timers_ FW_GUARDED_BY(mu_);
  std::vector<Entry> all_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::core::metrics
