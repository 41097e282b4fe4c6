// InputWaker: how an input that learns of new data by itself (a file-system notification) wakes its
// pipeline. Ring means "there may be something to read now": a pipeline that sleeps reads again at once, as
// when its wait ends; one that reads rings nothing away, and reads once more before it next sleeps. The
// waits themselves are unchanged, so an input whose rings never come is read as often as before.
//
// An input hands its waker out in its PipelineConfiguration; the running pipeline listens to it from its
// start until it ends.
//
// An input whose waker rings at every change it could find may also settle it after a read that found
// nothing: until the next ring, a read would find nothing either, nor do anything else the input must do
// (it unsettles the waker when something waits for its next read). The pipeline then counts the polls of
// its waits (all but the one after the longest wait) as the empty reads they would be, without reading:
// it sleeps on to the poll after the longest wait, or, unsettled meanwhile, to the next poll its waits
// would have reached.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mutex.h"

namespace fernwick::pipeline {

class InputWaker {
 public:
  class Listener {
   public:
    virtual void Wake() = 0;
    // The waker was unsettled, without a ring.
    virtual void Unsettled() {}

   protected:
    ~Listener() = default;
  };

  // From any task; does nothing while no pipeline listens. Cheap, never waits on the pipeline's reads.
  void Ring() {
    rings_.fetch_add(1, std::memory_order_acq_rel);  // unsettles before the pipeline hears of it
    core::MutexLock lock(mu_);
    if (listener_ != nullptr) listener_->Wake();
  }

  // The input's, before a read: what it passes to Settle after the read.
  uint64_t Rings() const { return rings_.load(std::memory_order_acquire); }
  // The input's, after a read that found nothing and began when Rings() was `seen`: nothing changed since,
  // unless it rang meanwhile.
  void Settle(uint64_t seen) { settled_at_.store(seen, std::memory_order_release); }
  // The input's, when what it said no longer holds (it is read again, or something waits for its next
  // read). Cheap, never waits on the pipeline's reads.
  void Unsettle() {
    if (settled_at_.exchange(kNever, std::memory_order_acq_rel) == kNever) return;
    core::MutexLock lock(mu_);
    if (listener_ != nullptr) listener_->Unsettled();
  }
  // The pipeline's: whether a read now would find nothing, as the input said and no ring contradicts.
  bool Settled() const {
    return settled_at_.load(std::memory_order_acquire) == rings_.load(std::memory_order_acquire);
  }

  // The pipeline's. After Listen(nullptr) returns, no Wake of the former listener runs or will run.
  void Listen(Listener* listener) {
    core::MutexLock lock(mu_);
    listener_ = listener;
  }

 private:
  core::Mutex mu_;
  Listener* listener_ FW_GUARDED_BY(mu_) = nullptr;
  std::atomic<uint64_t> rings_{0};
  static constexpr uint64_t kNever = UINT64_MAX;
  std::atomic<uint64_t> settled_at_{kNever};
};

}  // namespace fernwick::pipeline
