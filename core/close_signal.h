// A one-shot signal that tells a task to stop, and wakes it from any wait made through it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/clock.h"

namespace fernwick::core {

class CloseSignal {
 public:
  // Fires the signal; later calls do nothing.
  void Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Waits until the signal fires or `timeout` passes on `clock`. Returns true when the signal fired.
  bool WaitFor(Duration timeout, Clock& clock = SystemClock()) const;
  bool WaitUntil(Time deadline, Clock& clock = SystemClock()) const;
  void Wait() const;

 private:
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace fernwick::core
