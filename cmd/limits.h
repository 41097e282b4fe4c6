// Process limits the daemon sets for itself at start.
#pragma once

namespace fernwick::cmd {

// Raises the soft limit of open files to the hard limit: every followed file keeps a descriptor, and hosts
// often start services with a soft limit of 1024, far below what a node's log files need.
void RaiseOpenFileLimit();

}  // namespace fernwick::cmd
