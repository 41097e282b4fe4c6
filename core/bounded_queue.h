// A blocking queue of fixed capacity with batch pops: producers block while it is full, which is how a slow
// consumer pushes back on everything that feeds it. A producer inside a DeferredWakes scope wakes a sleeping
// popper when its scope flushes, and always before it waits for room.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.h"
#include "core/deferred_wakes.h"

namespace fernwick::core {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity, Clock& clock = SystemClock()) : capacity_(capacity), clock_(clock) {}

  // Appends, waiting while the queue is full. Returns false (and drops nothing from the queue) once the
  // queue is closed, or when it is full after StopWaiting; the value is then left in `value`. The wait goes
  // through the clock, without a deadline, so that a test on a manual clock sees a blocked producer as a
  // waiter.
  bool Push(T& value) { return PushAll(std::span<T>(&value, 1)) == 1; }
  bool Push(T&& value) { return Push(value); }

  // Appends the values in their order, as many as there is room for under one lock, waiting for room like
  // Push. Returns how many were appended: fewer once the queue is closed, or full after StopWaiting; the
  // values not appended are left in place.
  size_t PushAll(std::span<T> values) {
    size_t done = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (done < values.size() && !closed_ && items_.size() < capacity_)
        items_.push_back(std::move(values[done++]));
      if (done == values.size() || closed_ || no_wait_) break;
      // The popper that makes room must hear of what this call queued, and of what the thread noted before.
      if (poppers_waiting_ > 0) not_empty_->cv.notify_one();
      DeferredWakes::Flush();
      DeferredWakes::NoteRoomWait();
      pushers_waiting_++;
      clock_.WaitUntil(lock, not_full_, Time::max(),
                       [this] { return closed_ || no_wait_ || items_.size() < capacity_; });
      pushers_waiting_--;
    }
    if (done > 0) WakePopper(lock);
    return done;
  }

  // Appends without waiting; false when full or closed.
  bool TryPush(T& value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    WakePopper(lock);
    return true;
  }

  // Moves up to `max` items to the end of `out`, waiting until at least one is there, the clock reaches
  // `deadline`, or the queue is closed. Returns how many were moved. After Close the remaining items are
  // still handed out.
  size_t PopBatch(std::vector<T>& out, size_t max, Time deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!closed_ && items_.empty()) {
      poppers_waiting_++;
      clock_.WaitUntil(lock, not_empty_->cv, deadline, [this] { return closed_ || !items_.empty(); });
      poppers_waiting_--;
    }
    return TakeLocked(lock, out, max);
  }

  // Like PopBatch without a deadline.
  size_t PopBatch(std::vector<T>& out, size_t max) {
    std::unique_lock<std::mutex> lock(mu_);
    WaitNotEmpty(lock);
    return TakeLocked(lock, out, max);
  }

  // One item, waiting for it; nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    WaitNotEmpty(lock);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    WakePushers(lock);
    return v;
  }

  // From now on Push never waits: it appends while there is room and fails when the queue is full. Wakes
  // the pushers that wait.
  void StopWaiting() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      no_wait_ = true;
    }
    not_full_.notify_all();
  }

  // Refuses further pushes and wakes every waiter.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    not_empty_->cv.notify_all();
    not_full_.notify_all();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  void WaitNotEmpty(std::unique_lock<std::mutex>& lock) {
    if (closed_ || !items_.empty()) return;
    poppers_waiting_++;
    not_empty_->cv.wait(lock, [this] { return closed_ || !items_.empty(); });
    poppers_waiting_--;
  }

  size_t TakeLocked(std::unique_lock<std::mutex>& lock, std::vector<T>& out, size_t max) {
    size_t n = 0;
    while (n < max && !items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      n++;
    }
    if (n > 0) WakePushers(lock);
    return n;
  }

  // Wakes are sent after the lock is let go, and only to tasks that wait, so that a woken task does not
  // at once block again on the lock its waker still holds. Both take the lock from the caller and release
  // it.
  void WakePopper(std::unique_lock<std::mutex>& lock) {
    const bool wake = poppers_waiting_ > 0;
    lock.unlock();
    if (wake && !DeferredWakes::Defer(not_empty_)) not_empty_->cv.notify_one();
  }
  // Producers blocked on a full queue wake once it is down to half: they then fill it in one go, instead
  // of waking for every batch taken.
  void WakePushers(std::unique_lock<std::mutex>& lock) {
    const bool wake = pushers_waiting_ > 0 && items_.size() <= capacity_ - capacity_ / 2;
    lock.unlock();
    if (wake) not_full_.notify_all();
  }

  const size_t capacity_;
  Clock& clock_;
  mutable std::mutex mu_;
  const std::shared_ptr<WakeTarget> not_empty_ = std::make_shared<WakeTarget>();
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  bool no_wait_ = false;     // StopWaiting was called
  int pushers_waiting_ = 0;  // tasks blocked in Push
  int poppers_waiting_ = 0;  // tasks blocked in PopBatch or Pop
};

}  // namespace fernwick::core
