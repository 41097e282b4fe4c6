#include "core/clock.h"

#include <thread>

namespace fernwick::core {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  Duration Monotonic() const override { return std::chrono::steady_clock::now().time_since_epoch(); }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                 const std::function<bool()>& done) override {
    if (deadline == Time::max()) {
      cv.wait(lock, done);
      return true;
    }
    // Waits run on the monotonic clock so that a wall-clock step neither cuts nor stretches them.
    auto steady_deadline = std::chrono::steady_clock::now() + (deadline - Now());
    return cv.wait_until(lock, steady_deadline, done);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock(Time start) : now_(start) {}

Time ManualClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                            const std::function<bool()>& done) {
  Waiter self{&cv, deadline};
  {
    MutexLock guard(mu_);
    waiters_.insert(&self);
    changed_.notify_all();
  }
  // The caller's mutex is held here; Advance must not take it (it holds ours), so it only notifies. A
  // notification that lands between our check and our wait is caught by the short real-time re-check.
  while (!done() && Now() < deadline) {
    cv.wait_for(lock, std::chrono::milliseconds(2));
  }
  {
    MutexLock guard(mu_);
    waiters_.erase(&self);
    changed_.notify_all();
  }
  return done();
}

void ManualClock::Advance(Duration d) {
  MutexLock lock(mu_);
  now_ += d;
  NotifyWaiters();
}

void ManualClock::Set(Time t) {
  MutexLock lock(mu_);
  now_ = t;
  NotifyWaiters();
}

void ManualClock::NotifyWaiters() {
  for (Waiter* w : waiters_) {
    if (w->deadline <= now_) w->cv->notify_all();
  }
  changed_.notify_all();
}

size_t ManualClock::Waiters() const {
  MutexLock lock(mu_);
  return waiters_.size();
}

bool ManualClock::AwaitWaiters(size_t n, std::chrono::milliseconds limit) const {
  MutexLock lock(mu_);
  return changed_.wait_for(lock.unique(), limit,
                           [&]() FW_NO_THREAD_SAFETY_ANALYSIS { return waiters_.size() >= n; });
}

bool ManualClock::AwaitDeadline(Time deadline, std::chrono::milliseconds limit) const {
  MutexLock lock(mu_);
  return changed_.wait_for(lock.unique(), limit, [&]() FW_NO_THREAD_SAFETY_ANALYSIS {
    for (Waiter* w : waiters_) {
      if (w->deadline == deadline) return true;
    }
    return false;
  });
}

std::multiset<Time> ManualClock::Deadlines() const {
  MutexLock lock(mu_);
  std::multiset<Time> out;
  for (Waiter* w : waiters_) out.insert(w->deadline);
  return out;
}

}  // namespace fernwick::core
