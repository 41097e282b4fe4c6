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

// For a command that runs without the signal task (verify, describe, diag) and must still end on Ctrl-C:
// unblocks the four signals in the calling thread, and SIGINT, SIGTERM and SIGHUP end the process as their
// default action would, through a handler of their own. Their default actions alone do not do: a SIGINT
// or SIGTERM that whoever started the process ignored stays ignored (a test runner or a script started in
// the background hands that on), and the first process of a container (the command a container runs) gets
// no signal it has no handler for. A SIGHUP ignored at start stays ignored, as nohup asks. SIGUSR1 keeps
// its default action. Call it before any other thread starts.
void StopOnHandledSignals();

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
