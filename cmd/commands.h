// The commands the entry dispatches to. Each returns the process's exit status.
#pragma once

#include "cmd/stop_queue.h"
#include "core/error.h"

namespace fernwick::cmd {

// The monitor road: runs the daemon until the stop queue delivers. Success after an orderly shutdown.
core::Error runMonitor(StopQueue& stop);

// Writes a diagnostics archive; runs on its own task for every SIGUSR1.
void collectDiag();

}  // namespace fernwick::cmd
