// The signal task of `monitor`: the first SIGINT, SIGTERM or SIGHUP goes to the stop queue; SIGUSR1 starts
// a diagnostics archive until then. Later signals of these four kinds are taken and ignored, so a second
// stop signal never interrupts a shutdown.
#pragma once

#include <functional>

#include "cmd/stop_queue.h"

namespace fernwick::cmd {

// Blocks the four signals in the calling thread; call it first thing in main, before any other thread
// starts, so that every thread inherits the mask and only the signal task receives them.
void BlockHandledSignals();

// Starts the detached signal task. `on_diag` runs on a new task for every SIGUSR1 before the first stop.
void StartSignalTask(StopQueue& stop, std::function<void()> on_diag);

}  // namespace fernwick::cmd
