// DeferredWakes: a thread that hands many small pieces of work to a sleeping consumer wakes it once per
// round instead of once per piece.
//
//   DeferredWakes scope;       // for the life of a worker
//   queue.Push(event);         // a popper asleep on the queue is noted, not woken
//   DeferredWakes::Flush();    // wakes it: before the worker idles or waits, or when the wake is due
//
// Waking a sleeping thread costs more than handing it one event: thousands of files written a little at a
// time, each read by a short job, would otherwise wake the writer for every job. A noted wake is due once
// it is a millisecond old or 256 pushes were noted; a push that must wait for room wakes what is noted
// first. Only when the sleeper notices the items moves: they are in its queue, in order, at once.
// Threads without a scope wake at once, as before.
#pragma once

#include <condition_variable>
#include <memory>

namespace fernwick::core {

// What a producer wakes: shared, so that a noted wake never outlives the condition variable.
struct WakeTarget {
  std::condition_variable cv;
};

class DeferredWakes {
 public:
  // Opens a scope on the calling thread; a nested one does nothing.
  DeferredWakes();
  // Wakes what the scope noted and closes it.
  ~DeferredWakes();
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;

  // Notes `target` for a later wake of all its waiters: true when the calling thread has a scope; false
  // when it has none, and the caller then wakes it itself.
  static bool Defer(const std::shared_ptr<WakeTarget>& target);
  // Wakes what the calling thread noted.
  static void Flush();
  // Flushes when the oldest noted wake is due.
  static void FlushIfDue();
  // Whether the calling thread has noted wakes.
  static bool Pending();
  // Notes that the calling thread waited for room in a BoundedQueue: its consumer pushes back. TakeRoomWait
  // answers whether the thread did since the last call (a pool worker asks after each job).
  static void NoteRoomWait();
  static bool TakeRoomWait();

 private:
  bool owner_;
};

}  // namespace fernwick::core
