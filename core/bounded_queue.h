// A blocking queue of fixed capacity with batch pops: producers block while it is full, which is how a slow
// consumer pushes back on everything that feeds it. A producer inside a DeferredWakes scope wakes a sleeping
// popper when its scope flushes, and always before it waits for room.
//
// The capacity is a number of items and, with a weigher, a number of bytes as well: items of any size come
// through, and a few large ones fill the queue as many small ones do. The queue takes an item while the
// items it holds weigh less than the byte capacity, so it holds at most that much plus one item.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.h"
#include "core/deferred_wakes.h"

namespace fernwick::core {

// Weighs nothing: the queue is bounded in items alone.
template <typename T>
struct Weightless {
  size_t operator()(const T&) const { return 0; }
};

inline constexpr size_t kUnboundedBytes = std::numeric_limits<size_t>::max();

template <typename T, typename Weigh = Weightless<T>>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity, Clock& clock = SystemClock())
      : BoundedQueue(capacity, kUnboundedBytes, clock) {}
  // Bounded in items and in the bytes that `weigh` gives each item (the weight an item has when it is
  // pushed is the one taken off when it is popped).
  BoundedQueue(size_t capacity, size_t byte_capacity, Clock& clock = SystemClock(), Weigh weigh = Weigh())
      : capacity_(capacity), byte_capacity_(byte_capacity), clock_(clock), weigh_(std::move(weigh)) {}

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
      while (done < values.size() && !closed_ && HasRoom()) Append(values[done++]);
      if (done == values.size() || closed_ || no_wait_) break;
      // The popper that makes room must hear of what this call queued, and of what the thread noted before.
      if (poppers_waiting_ > 0) not_empty_->cv.notify_one();
      DeferredWakes::Flush();
      DeferredWakes::NoteRoomWait();
      pushers_waiting_++;
      clock_.WaitUntil(lock, not_full_, Time::max(), [this] { return closed_ || no_wait_ || HasRoom(); });
      pushers_waiting_--;
    }
    if (done > 0) WakePopper(lock);
    return done;
  }

  // Appends without waiting; false when full or closed.
  bool TryPush(T& value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || !HasRoom()) return false;
    Append(value);
    WakePopper(lock);
    return true;
  }

  // Moves up to `max` items to the end of `out`, waiting until at least one is there, the clock reaches
  // `deadline`, or the queue is closed. Returns how many were moved. After Close the remaining items are
  // still handed out. Taking stops once the items taken weigh `max_bytes` or more.
  size_t PopBatch(std::vector<T>& out, size_t max, Time deadline, size_t max_bytes = kUnboundedBytes) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!closed_ && items_.empty()) {
      poppers_waiting_++;
      clock_.WaitUntil(lock, not_empty_->cv, deadline, [this] { return closed_ || !items_.empty(); });
      poppers_waiting_--;
    }
    return TakeLocked(lock, out, max, max_bytes);
  }

  // Like PopBatch without a deadline.
  size_t PopBatch(std::vector<T>& out, size_t max) {
    std::unique_lock<std::mutex> lock(mu_);
    WaitNotEmpty(lock);
    return TakeLocked(lock, out, max, kUnboundedBytes);
  }

  // One item, waiting for it; nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    WaitNotEmpty(lock);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(TakeFront());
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
  // What the items held weigh together.
  size_t bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }
  size_t capacity() const { return capacity_; }
  size_t byte_capacity() const { return byte_capacity_; }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  struct Slot {
    T value;
    size_t weight;
  };

  bool HasRoom() const { return items_.size() < capacity_ && bytes_ < byte_capacity_; }
  void Append(T& value) {
    const size_t weight = weigh_(value);
    items_.push_back(Slot{std::move(value), weight});
    bytes_ += weight;
  }
  T TakeFront() {
    Slot& front = items_.front();
    T value = std::move(front.value);
    bytes_ -= front.weight;
    items_.pop_front();
    return value;
  }

  void WaitNotEmpty(std::unique_lock<std::mutex>& lock) {
    if (closed_ || !items_.empty()) return;
    poppers_waiting_++;
    not_empty_->cv.wait(lock, [this] { return closed_ || !items_.empty(); });
    poppers_waiting_--;
  }

  size_t TakeLocked(std::unique_lock<std::mutex>& lock, std::vector<T>& out, size_t max, size_t max_bytes) {
    size_t n = 0;
    size_t taken = 0;
    while (n < max && taken < max_bytes && !items_.empty()) {
      taken += items_.front().weight;
      out.push_back(TakeFront());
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
  // Producers blocked on a full queue wake once it is down to half, in items and in bytes: they then fill
  // it in one go, instead of waking for every batch taken.
  void WakePushers(std::unique_lock<std::mutex>& lock) {
    const bool wake = pushers_waiting_ > 0 && items_.size() <= capacity_ - capacity_ / 2 &&
                      bytes_ <= byte_capacity_ - byte_capacity_ / 2;
    lock.unlock();
    if (wake) not_full_.notify_all();
  }

  const size_t capacity_;
  const size_t byte_capacity_;
  Clock& clock_;
  [[no_unique_address]] Weigh weigh_;
  mutable std::mutex mu_;
  const std::shared_ptr<WakeTarget> not_empty_ = std::make_shared<WakeTarget>();
  std::condition_variable not_full_;
  std::deque<Slot> items_;
  size_t bytes_ = 0;  // what the items weigh
  bool closed_ = false;
  bool no_wait_ = false;     // StopWaiting was called
  int pushers_waiting_ = 0;  // tasks blocked in Push
  int poppers_waiting_ = 0;  // tasks blocked in PopBatch or Pop
};

}  // namespace fernwick::core
