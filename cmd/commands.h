// The commands the entry dispatches to. Each returns the process's exit status.
#pragma once

#include "cmd/stop_queue.h"
#include "core/error.h"

namespace fernwick::cmd {

// The monitor road: runs the daemon until the stop queue delivers. Success after an orderly shutdown.
core::Error runMonitor(StopQueue& stop);

// The verify road: loads the configuration as the daemon would and prints the report of its checks. The
// command exits 0 whatever the checks find.
void runVerify();

// The describe road: prints the effective settings of one container or pod; the exit status.
int describe();

// Writes a diagnostics archive; runs on its own task for every SIGUSR1.
void collectDiag();

}  // namespace fernwick::cmd
