#include "core/http/canceler.h"

#include <fmt/format.h>

namespace fernwick::core::http {

void Canceler::Cancel() {
  MutexLock lock(mu_);
  if (canceled_.exchange(true, std::memory_order_acq_rel)) return;
  // Under the lock, so that a request that detaches has seen its wake finish before it goes.
  for (auto& [id, wake] : wakes_) wake();
  wakes_.clear();
}

uint64_t Canceler::Attach(std::function<void()> wake) {
  MutexLock lock(mu_);
  if (canceled()) return 0;
  const uint64_t id = next_++;
  wakes_.emplace(id, std::move(wake));
  return id;
}

void Canceler::Detach(uint64_t registration) {
  if (registration == 0) return;
  MutexLock lock(mu_);
  wakes_.erase(registration);
}

Error CanceledError(std::string_view op) {
  return Error(fmt::format("{}: request canceled", op), ErrorKind::kCanceled);
}

}  // namespace fernwick::core::http
