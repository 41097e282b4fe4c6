#include "cmd/stop_queue.h"

namespace fernwick::cmd {

void StopQueue::Put() {
  std::unique_lock<std::mutex> lock(mu_);
  offered_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return taken_; });
}

void StopQueue::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return offered_ && !taken_; });
  taken_ = true;
  cv_.notify_all();
}

}  // namespace fernwick::cmd
