// The signal task of `monitor`: the first SIGINT, SIGTERM or SIGHUP goes to the stop queue; SIGUSR1 asks for
// a diagnostics archive until then. Later signals of these four kinds are taken and ignored, so a second
// stop signal never interrupts a shutdown.
//
// Archives are written one at a time on a task of their own: SIGUSR1s that arrive while one is written ask
// for one more archive, however many they are. Both tasks belong to the SignalTask and end with it, also
// when start-up failed after a stop signal had arrived.
#pragma once

#include <condition_variable>
#include <functional>

#include "cmd/stop_queue.h"
#include "core/mutex.h"
#include "core/task.h"

namespace fernwick::cmd {

// Blocks the four signals in the calling thread; call it first thing in main, before any other thread
// starts, so that every thread inherits the mask and only the signal task receives them.
void BlockHandledSignals();

class SignalTask {
 public:
  // Starts taking the blocked signals. `source` is where they are read from, as signalfd records; -1 makes
  // a signal descriptor for the four signals (tests pass a pipe). The task does not close `source`.
  SignalTask(StopQueue& stop, std::function<void()> on_diag, int source = -1);
  // Stops both tasks and waits for them; an archive being written is finished, one only asked for is not.
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  void Take();
  void WriteArchives();

  StopQueue& stop_;
  const std::function<void()> on_diag_;
  int own_source_ = -1;
  int source_ = -1;
  int wake_ = -1;  // an event descriptor that ends Take

  core::Mutex mu_;
  std::condition_variable changed_;
  bool archive_asked_ FW_GUARDED_BY(mu_) = false;
  bool closing_ FW_GUARDED_BY(mu_) = false;

  core::Task archives_;
  core::Task signals_;
};

}  // namespace fernwick::cmd
