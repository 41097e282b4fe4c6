/*
 * Sets an atomic flag and wakes the waiters, which test it again.
 */
#include "core/close_signal.h"

namespace fernwick::core {

void CloseSignal::Close() {
  {
    // The lock keeps the store from falling between a waiter's check and its sleep, where the
    // notification would be lost.
    std::lock_guard<std::mutex> lock(mu_);
    closed_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool CloseSignal::WaitFor(Duration timeout, Clock& clock) const {
  return WaitUntil(clock.Now() + timeout, clock);
}

bool CloseSignal::WaitUntil(Time deadline, Clock& clock) const {
  if (closed()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return clock.WaitUntil(lock, cv_, deadline, [this] { return closed(); });
}

void CloseSignal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed(); });
}

}  // namespace fernwick::core
