// The hand-over of the first stop signal to the monitor road. Put never waits: a stop that arrives during
// start-up stays pending until the road reaches its wait, and is simply dropped when start-up fails first.
#pragma once

#include <condition_variable>
#include <mutex>

namespace fernwick::cmd {

class StopQueue {
 public:
  // Leaves the message for Take.
  void Put();
  // Blocks until a message is put.
  void Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool offered_ = false;
};

}  // namespace fernwick::cmd
