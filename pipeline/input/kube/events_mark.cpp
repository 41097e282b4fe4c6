/*
 * Holds the mark in an atomic that Load reads without the lock, and writes each new value through
 * to a single table row when there is a table. A failed read or write is only logged.
 */
#include "pipeline/input/kube/events_mark.h"

#include "core/database/value.h"
#include "core/log/log.h"

namespace fernwick::pipeline::input::kube {

EventsMark::EventsMark(std::shared_ptr<core::database::Table> table) : table_(std::move(table)) {
  if (!table_) return;
  std::optional<core::database::Value> stored = table_->Get(core::database::ByteValue(kEventsMarkKey));
  if (!stored) return;
  core::Result<int64_t> nanos = stored->AsInt64();
  if (!nanos.ok()) {
    core::log::Warn().Printf("failed to read the last acknowledged event time from ack db. {}", nanos.error());
    return;
  }
  mark_.store(*nanos, std::memory_order_release);
}

void EventsMark::Store(int64_t unix_nanos) {
  if (unix_nanos == 0) return;
  core::MutexLock lock(save_mu_);
  // Memory comes first, so a failed Put does not keep the new time from the running input.
  mark_.store(unix_nanos, std::memory_order_release);
  if (!table_) return;
  if (core::Error err = table_->Put(core::database::ByteValue(kEventsMarkKey), core::database::Int64Value(unix_nanos));
      !err.ok()) {
    core::log::Warn().Printf("failed to store the last acknowledged event time. {}", err);
  }
}

}  // namespace fernwick::pipeline::input::kube
