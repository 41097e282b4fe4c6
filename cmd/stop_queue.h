// The hand-over of the first stop signal to the monitor road. Put never waits: a stop that arrives during
// start-up stays pending until the road reaches its wait, and is simply dropped when start-up fails first.
// Put also fires the canceler that the requests to the daemon's peers give way to, so that a peer that
// does not answer holds up neither start-up nor the shutdown.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/http/canceler.h"

namespace fernwick::cmd {

class StopQueue {
 public:
  // Leaves the message for Take, and fires Stopping.
  void Put();
  // Blocks until a message is put.
  void Take();
  // Fired by the first Put.
  const std::shared_ptr<core::http::Canceler>& Stopping() const { return stopping_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool offered_ = false;
  const std::shared_ptr<core::http::Canceler> stopping_ = std::make_shared<core::http::Canceler>();
};

}  // namespace fernwick::cmd
