/*
 * Keeps one counter per rate name and samples it whenever a token is made or released. Tokens find
 * their counter through a locked map on construction and then keep a reference, so releasing needs
 * no lookup or lock.
 */
#include "pipeline/pipes/live_count.h"

#include <map>
#include <string>

#include "core/metrics/metrics.h"
#include "core/mutex.h"

namespace fernwick::pipeline::pipes {

class LiveCount {
 public:
  explicit LiveCount(std::string_view rate_name) : rate_(core::metrics::GetRate(rate_name)) {}
  // fetch_add returns the old value, so adding 1 gives the count this call produced, even when
  // threads overlap.
  void Add() { rate_->Value(count_.fetch_add(1, std::memory_order_relaxed) + 1); }
  void Remove() { rate_->Value(count_.fetch_sub(1, std::memory_order_relaxed) - 1); }

 private:
  std::atomic<int64_t> count_{0};
  core::metrics::Rate* rate_;
};

namespace {

// Counts live as long as the process; pipes are made while pipelines are built, not per event.
LiveCount& CountFor(std::string_view rate_name) {
  static core::Mutex mu;
  // Never deleted, so tokens released during process exit still find their counter. Map entries do
  // not move when others are inserted, which keeps the returned references valid.
  static auto* counts = new std::map<std::string, LiveCount, std::less<>>();
  core::MutexLock lock(mu);
  auto it = counts->find(rate_name);
  if (it == counts->end()) it = counts->try_emplace(std::string(rate_name), rate_name).first;
  return it->second;
}

}  // namespace

LiveToken::LiveToken(std::string_view rate_name) : count_(CountFor(rate_name)) { count_.Add(); }

void LiveToken::Release() {
  // The exchange lets exactly one caller through, so Close followed by the destructor subtracts
  // once.
  if (!released_.exchange(true)) count_.Remove();
}

}  // namespace fernwick::pipeline::pipes
