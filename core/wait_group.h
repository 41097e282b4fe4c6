// Counts running pieces of work; Wait blocks until all are done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/clock.h"

namespace fernwick::core {

class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done();
  void Wait();
  // Waits up to `timeout`; returns whether the count reached zero.
  bool WaitFor(Duration timeout, Clock& clock = SystemClock());
  int64_t count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace fernwick::core
