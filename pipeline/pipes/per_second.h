// Unix seconds as the shared pipe builders count them: the per-second byte budget and the spacing of
// their warnings.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/clock.h"

namespace fernwick::pipeline::pipes {

// The Unix second of a moment, rounded down.
inline int64_t UnixSecond(core::Time t) {
  const int64_t ns = core::UnixNanos(t);
  return ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
}

// Spaces a builder's warnings: one is due when more than 60 seconds passed since the last; the first at
// once. Safe to ask from many tasks; one of them wins each time.
class WarningClock {
 public:
  explicit WarningClock(int64_t now) : last_(now - 120) {}

  bool Due(int64_t now) {
    int64_t last = last_.load(std::memory_order_relaxed);
    return now - last > 60 && last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> last_;
};

}  // namespace fernwick::pipeline::pipes
