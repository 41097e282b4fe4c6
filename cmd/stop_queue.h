// The hand-over of the first stop signal: an unbuffered queue of empty messages. Put blocks until the
// monitor road takes the message, so a signal that arrives during start-up waits for the road's wait.
#pragma once

#include <condition_variable>
#include <mutex>

namespace fernwick::cmd {

class StopQueue {
 public:
  // Blocks until a Take has received the message.
  void Put();
  // Blocks until a message is put.
  void Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool offered_ = false;
  bool taken_ = false;
};

}  // namespace fernwick::cmd
