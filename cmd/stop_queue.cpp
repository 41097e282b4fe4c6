/*
 * Latches a stop flag under a mutex, so a Take that follows a Put returns at once.
 */
#include "cmd/stop_queue.h"

namespace fernwick::cmd {

void StopQueue::Put() {
  stopping_->Cancel();
  {
    std::lock_guard<std::mutex> lock(mu_);
    offered_ = true;
  }
  cv_.notify_all();
}

void StopQueue::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return offered_; });
}

}  // namespace fernwick::cmd
