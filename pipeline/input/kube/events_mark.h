// The time of the last acknowledged Kubernetes event. Every new watch begins with the API server's replay of
// every event it still holds; replayed records older than the mark were delivered before and are not sent
// again.
//
// With a table the mark also survives a restart. Table "kube_events" holds one row:
//
//   key (byte) | value cell | meaning
//   1          | int64      | the event time of the last acknowledged event, nanoseconds since the epoch
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/database/table.h"
#include "core/mutex.h"

namespace fernwick::pipeline::input::kube {

inline constexpr std::string_view kEventsMarkTable = "kube_events";
inline constexpr uint8_t kEventsMarkKey = 1;

class EventsMark {
 public:
  // Starts from the stored mark; without a table, or with none stored or one that does not read, from 0.
  explicit EventsMark(std::shared_ptr<core::database::Table> table = nullptr);

  int64_t Load() const { return mark_.load(std::memory_order_acquire); }

  // An acknowledged event's time replaces the mark, also when it is earlier: records delivered out of time
  // order are then sent again rather than skipped. A time of 0 (a record whose time was never read) leaves
  // the mark where it is, so that one unreadable record does not make the next replay send everything again.
  void Store(int64_t unix_nanos);

 private:
  const std::shared_ptr<core::database::Table> table_;
  std::atomic<int64_t> mark_{0};
  core::Mutex save_mu_;  // keeps the table and the mark in the same order when outputs acknowledge at once
};

}  // namespace fernwick::pipeline::input::kube
