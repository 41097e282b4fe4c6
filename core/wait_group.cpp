/*
 * Keeps a count under a mutex and wakes the waiters when it reaches zero; Wait on a count already
 * at zero returns at once.
 */
#include "core/wait_group.h"

#include "core/contract/contract.h"

namespace fernwick::core {

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  // A Done without its Add would take the count below zero.
  contract::True(count_ >= 0);
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout, Clock& clock) {
  std::unique_lock<std::mutex> lock(mu_);
  return clock.WaitFor(lock, cv_, timeout, [this] { return count_ == 0; });
}

int64_t WaitGroup::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

}  // namespace fernwick::core
