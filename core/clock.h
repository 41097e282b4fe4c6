// The clock seam. Every component that stamps or waits takes a Clock, so that tests drive time with a
// ManualClock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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

class AlarmTimer;
struct AlarmSlot;

// Something a clock rings once at a set time (see Clock::Arm).
class Alarm {
 public:
  // Runs on the clock's timer task (a ManualClock rings inside Advance and Set), with no lock of the clock
  // held. It must be short and must not wait: it hands the work on.
  virtual void Ring() = 0;

 protected:
  Alarm() = default;
  // A copy is another alarm, not armed.
  Alarm(const Alarm&) {}
  Alarm& operator=(const Alarm&) { return *this; }
  virtual ~Alarm() = default;

 private:
  friend class AlarmTimer;
  // Where the real clock's timer keeps the alarm while it is armed, guarded by the timer's lock: a link in
  // the list of the alarms due at the same time, so that arming and disarming allocate nothing.
  AlarmSlot* slot_ = nullptr;  // null while not armed
  Alarm* prev_ = nullptr;
  Alarm* next_ = nullptr;
  Duration at_{};
};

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

  // Rings `alarm` once when Monotonic() reaches `at`: thousands of sleepers share one timer task instead of
  // holding a thread each. Never early; it may ring up to a 32nd of the wait late, so that alarms close
  // together ring in one wake-up. Arming an armed alarm moves it. A ring already under way when the alarm
  // is armed again still completes, so Ring must tolerate a ring it no longer expects. Unless a clock says
  // otherwise, the wait until `at` passes in real time.
  virtual void Arm(Alarm& alarm, Duration at);
  // Disarms `alarm` and waits for a ring of it that is under way: after it returns, the alarm may go away.
  // Never call it from a Ring, nor while holding a lock that Ring takes.
  virtual void Cancel(Alarm& alarm);
};

// The real clock: wall time for Now(), the monotonic clock for waits.
Clock& SystemClock();

// A clock that moves only when a test says so. Waiters wake, and alarms ring, when Advance passes their
// deadline; an armed alarm counts as a waiter.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time(std::chrono::seconds(1'700'000'000)));

  Time Now() const override;
  Duration Monotonic() const override { return Now().time_since_epoch(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                 const std::function<bool()>& done) override;
  void Arm(Alarm& alarm, Duration at) override;
  void Cancel(Alarm& alarm) override;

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
  // Rings the alarms whose deadline has passed, earliest first; takes and gives back `lock` around each ring.
  void RingDue(std::unique_lock<std::mutex>& lock) FW_REQUIRES(mu_);

  mutable Mutex mu_;
  mutable std::condition_variable changed_;  // signalled on every change of now_ or of the waiters
  Time now_ FW_GUARDED_BY(mu_);
  struct Waiter {
    std::condition_variable* cv;
    Time deadline;
  };
  std::multiset<Waiter*> waiters_ FW_GUARDED_BY(mu_);
  std::map<Alarm*, Time> alarms_ FW_GUARDED_BY(mu_);
  std::multiset<Alarm*> ringing_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::core
