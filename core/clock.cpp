#include "core/clock.h"

#include <optional>
#include <thread>
#include <utility>

#include "core/task.h"
#include "core/worker_pool.h"

namespace fernwick::core {

// The alarms due at one time, in the order they were armed.
struct AlarmSlot {
  Alarm* head = nullptr;
  Alarm* tail = nullptr;
};

// The real clock's alarms: one task sleeps until the earliest deadline and rings what is due. Made on the
// first Arm and never destroyed, so that no ring outlives it at exit.
//
// A deadline is put off to the next multiple of a power of two no longer than a 32nd of the wait (at most
// 16.8 ms, none for waits under 2 ms): thousands of sleepers whose deadlines lie close together then ring in
// one wake-up of the timer instead of one each, and none rings early. Alarms due at the same time share a
// slot, where each is a link of its own: arming, moving and disarming an alarm allocate nothing.
class AlarmTimer {
 public:
  AlarmTimer() : task_("alarms", [this] { Run(); }) {}

  void Arm(Alarm& alarm, Duration at) {
    at = Coalesced(at, at - std::chrono::steady_clock::now().time_since_epoch());
    MutexLock lock(mu_);
    Disarm(alarm);
    const bool first = slots_.empty() || at < slots_.begin()->first;
    AlarmSlot& slot = slots_[at];
    alarm.slot_ = &slot;
    alarm.at_ = at;
    alarm.prev_ = slot.tail;
    alarm.next_ = nullptr;
    (slot.tail != nullptr ? slot.tail->next_ : slot.head) = &alarm;
    slot.tail = &alarm;
    if (first) cv_.notify_one();
  }

  void Cancel(Alarm& alarm) {
    MutexLock lock(mu_);
    Disarm(alarm);
    if (std::this_thread::get_id() == timer_thread_) return;
    rung_.wait(lock.unique(), [&]() FW_NO_THREAD_SAFETY_ANALYSIS { return ringing_ != &alarm; });
  }

 private:
  static Duration Coalesced(Duration at, Duration wait) {
    if (wait < std::chrono::milliseconds(2)) return at;
    int64_t quantum = int64_t{1} << 24;
    while (quantum > wait.count() / 32) quantum >>= 1;
    return Duration((at.count() + quantum - 1) / quantum * quantum);
  }

  void Disarm(Alarm& alarm) FW_REQUIRES(mu_) {
    AlarmSlot* slot = alarm.slot_;
    if (slot == nullptr) return;
    (alarm.prev_ != nullptr ? alarm.prev_->next_ : slot->head) = alarm.next_;
    (alarm.next_ != nullptr ? alarm.next_->prev_ : slot->tail) = alarm.prev_;
    alarm.slot_ = nullptr;
    alarm.prev_ = alarm.next_ = nullptr;
    if (slot->head == nullptr) slots_.erase(alarm.at_);
  }

  // The alarms due ring in one round of the worker pools: the jobs their rings submit are handed over
  // together before the timer sleeps again.
  void Run() {
    std::optional<WorkerPool::Round> round;
    MutexLock lock(mu_);
    timer_thread_ = std::this_thread::get_id();
    for (;;) {
      const bool due =
          !slots_.empty() && std::chrono::steady_clock::now().time_since_epoch() >= slots_.begin()->first;
      if (!due && round.has_value()) {
        // Handed over without the lock: a pool arms its own alarm meanwhile.
        lock.unique().unlock();
        round.reset();
        lock.unique().lock();
        continue;
      }
      if (slots_.empty()) {
        cv_.wait(lock.unique());
        continue;
      }
      const Duration at = slots_.begin()->first;
      if (!due) {
        cv_.wait_until(lock.unique(), std::chrono::steady_clock::time_point(
                                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(at)));
        continue;
      }
      Alarm* alarm = slots_.begin()->second.head;
      Disarm(*alarm);
      ringing_ = alarm;
      lock.unique().unlock();
      if (!round.has_value()) round.emplace();
      alarm->Ring();
      lock.unique().lock();
      ringing_ = nullptr;
      rung_.notify_all();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;    // the earliest deadline changed
  std::condition_variable rung_;  // a ring ended
  std::map<Duration, AlarmSlot> slots_ FW_GUARDED_BY(mu_);
  Alarm* ringing_ FW_GUARDED_BY(mu_) = nullptr;
  std::thread::id timer_thread_ FW_GUARDED_BY(mu_);
  Task task_;  // last: starts once the rest is made
};

namespace {

AlarmTimer& Alarms() {
  static AlarmTimer* timer = new AlarmTimer;
  return *timer;
}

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

void Clock::Arm(Alarm& alarm, Duration at) {
  Alarms().Arm(alarm, std::chrono::steady_clock::now().time_since_epoch() + (at - Monotonic()));
}

void Clock::Cancel(Alarm& alarm) { Alarms().Cancel(alarm); }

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

void ManualClock::Arm(Alarm& alarm, Duration at) {
  MutexLock lock(mu_);
  alarms_.insert_or_assign(&alarm, Time(at));
  changed_.notify_all();
}

void ManualClock::Cancel(Alarm& alarm) {
  MutexLock lock(mu_);
  alarms_.erase(&alarm);
  changed_.notify_all();
  changed_.wait(lock.unique(), [&]() FW_NO_THREAD_SAFETY_ANALYSIS { return !ringing_.contains(&alarm); });
}

void ManualClock::Advance(Duration d) {
  MutexLock lock(mu_);
  now_ += d;
  NotifyWaiters();
  RingDue(lock.unique());
}

void ManualClock::Set(Time t) {
  MutexLock lock(mu_);
  now_ = t;
  NotifyWaiters();
  RingDue(lock.unique());
}

void ManualClock::RingDue(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    auto earliest = alarms_.end();
    for (auto it = alarms_.begin(); it != alarms_.end(); ++it) {
      if (it->second <= now_ && (earliest == alarms_.end() || it->second < earliest->second)) earliest = it;
    }
    if (earliest == alarms_.end()) return;
    Alarm* alarm = earliest->first;
    alarms_.erase(earliest);
    auto ringing = ringing_.insert(alarm);
    changed_.notify_all();
    lock.unlock();
    alarm->Ring();
    lock.lock();
    ringing_.erase(ringing);
    changed_.notify_all();
  }
}

void ManualClock::NotifyWaiters() {
  for (Waiter* w : waiters_) {
    if (w->deadline <= now_) w->cv->notify_all();
  }
  changed_.notify_all();
}

size_t ManualClock::Waiters() const {
  MutexLock lock(mu_);
  return waiters_.size() + alarms_.size();
}

bool ManualClock::AwaitWaiters(size_t n, std::chrono::milliseconds limit) const {
  MutexLock lock(mu_);
  return changed_.wait_for(lock.unique(), limit, [&]() FW_NO_THREAD_SAFETY_ANALYSIS {
    return waiters_.size() + alarms_.size() >= n;
  });
}

bool ManualClock::AwaitDeadline(Time deadline, std::chrono::milliseconds limit) const {
  MutexLock lock(mu_);
  return changed_.wait_for(lock.unique(), limit, [&]() FW_NO_THREAD_SAFETY_ANALYSIS {
    for (Waiter* w : waiters_) {
      if (w->deadline == deadline) return true;
    }
    for (const auto& [alarm, at] : alarms_) {
      if (at == deadline) return true;
    }
    return false;
  });
}

std::multiset<Time> ManualClock::Deadlines() const {
  MutexLock lock(mu_);
  std::multiset<Time> out;
  for (Waiter* w : waiters_) out.insert(w->deadline);
  for (const auto& [alarm, at] : alarms_) out.insert(at);
  return out;
}

}  // namespace fernwick::core
