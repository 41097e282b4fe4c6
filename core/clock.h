// The clock seam. Every component that stamps or waits takes a Clock, so that tests drive time with a
// ManualClock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "core/mutex.h"

namespace fernwick::core {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
inline Time FromUnixNanos(int64_t ns) { return Time(Duration(ns)); }

// t + d and t - d, held at the ends of Time's range instead of overflowing (bounds of settings may be huge).
inline Time AddSaturating(Time t, Duration d) {
  int64_t ns;
  if (__builtin_add_overflow(UnixNanos(t), d.count(), &ns)) {
    return d.count() > 0 ? Time::max() : Time::min();
  }
  return FromUnixNanos(ns);
}
inline Time SubtractSaturating(Time t, Duration d) {
  int64_t ns;
  if (__builtin_sub_overflow(UnixNanos(t), d.count(), &ns)) {
    return d.count() > 0 ? Time::min() : Time::max();
  }
  return FromUnixNanos(ns);
}

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Time Now() const = 0;
  // A time that only moves forward, for measuring elapsed time; its zero is arbitrary.
  virtual Duration Monotonic() const = 0;

  // Waits on `cv` (whose mutex `lock` holds) until `done()` is true or the clock reaches `deadline`
  // (Time::max(): never). Returns done(). Whoever makes done() true notifies `cv` after changing the state
  // under the same mutex.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                         const std::function<bool()>& done) = 0;

  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
               const std::function<bool()>& done) {
    return WaitUntil(lock, cv, Now() + timeout, done);
  }
};

// The real clock: wall time for Now(), the monotonic clock for waits.
Clock& SystemClock();

// A clock that moves only when a test says so. Waiters wake when Advance passes their deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time(std::chrono::seconds(1'700'000'000)));

  Time Now() const override;
  Duration Monotonic() const override { return Now().time_since_epoch(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                 const std::function<bool()>& done) override;

  void Advance(Duration d);
  void Set(Time t);

  // How many tasks are blocked in WaitUntil right now.
  size_t Waiters() const;
  // Blocks (in real time, up to `limit`) until at least `n` tasks wait on this clock. Tests call it before
  // Advance so that the task under test is known to sleep. Returns whether that happened.
  bool AwaitWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Blocks (in real time, up to `limit`) until a task waits with exactly `deadline`: after Advance, this
  // tells that the task under test has run and is waiting for its next turn. Returns whether it happened.
  bool AwaitDeadline(Time deadline, std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  // The deadlines of the current waiters, earliest first.
  std::multiset<Time> Deadlines() const;

 private:
  void NotifyWaiters() FW_REQUIRES(mu_);

  mutable Mutex mu_;
  mutable std::condition_variable changed_;  // signalled on every change of now_ or of the waiters
  Time now_ FW_GUARDED_BY(mu_);
  struct Waiter {
    std::condition_variable* cv;
    Time deadline;
  };
  std::multiset<Waiter*> waiters_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::core
