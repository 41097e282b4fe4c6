// InputWaker: how an input that learns of new data by itself (a file-system notification) wakes its
// pipeline. Ring means "there may be something to read now": a pipeline that sleeps reads again at once, as
// when its wait ends; one that reads rings nothing away, and reads once more before it next sleeps. The
// waits themselves are unchanged, so an input whose rings never come is read as often as before.
//
// An input hands its waker out in its PipelineConfiguration; the running pipeline listens to it from its
// start until it ends.
#pragma once

#include "core/mutex.h"

namespace fernwick::pipeline {

class InputWaker {
 public:
  class Listener {
   public:
    virtual void Wake() = 0;

   protected:
    ~Listener() = default;
  };

  // From any task; does nothing while no pipeline listens. Cheap, never waits on the pipeline's reads.
  void Ring() {
    core::MutexLock lock(mu_);
    if (listener_ != nullptr) listener_->Wake();
  }

  // The pipeline's. After Listen(nullptr) returns, no Wake of the former listener runs or will run.
  void Listen(Listener* listener) {
    core::MutexLock lock(mu_);
    listener_ = listener;
  }

 private:
  core::Mutex mu_;
  Listener* listener_ FW_GUARDED_BY(mu_) = nullptr;
};

}  // namespace fernwick::pipeline
