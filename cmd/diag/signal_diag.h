// The diag command: asks the daemon for a diagnostics archive with SIGUSR1 and waits, looking once a
// second, for a complete archive named for the moment of the request or later; then names it on standard
// error or, with -stream, copies it to standard output and removes it.
//
// The daemon is process 1 of the command's process namespace. The signal goes only to a `fernwick
// monitor`: any other process 1 (an init system, a shell) is left alone and the command fails at once.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/clock.h"

namespace fernwick::cmd::diag {

struct DiagOptions {
  pid_t daemon = 1;
  std::string root = "/";  // where the daemon writes its archives
  core::Duration limit = std::chrono::seconds(120);
  core::Duration pause = std::chrono::seconds(1);
};

// The defaults, changed by FERNWICK_DIAG_PID, FERNWICK_DIAG_ROOT and FERNWICK_DIAG_TIMEOUT (a duration)
// where they are set, so that tests ask a daemon of their own.
DiagOptions DiagOptionsFromEnvironment();

// Runs the command; its exit status.
int signalDiag(bool stream, const DiagOptions& options);

// Whether process `pid` runs `fernwick monitor`: its second argument is "monitor" and its program is named
// fernwick or is this very executable.
bool IsFernwickMonitor(pid_t pid);

}  // namespace fernwick::cmd::diag
