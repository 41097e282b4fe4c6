// CPU time and memory from the kernel's own accounting in /proc, for benchmarks: of this process's threads
// by name (to split a road's cost between the tasks that share it), and of another process (the daemon a
// benchmark runs).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace fernwick::testing {

// Nanoseconds of CPU used so far by the threads whose name begins with `prefix`, of this process or of
// process `pid`.
int64_t ThreadsCpuNanos(std::string_view prefix, pid_t pid = 0);

// Context switches so far, voluntary and not, of the threads whose name begins with `prefix`, of this
// process or of process `pid`.
int64_t ThreadsSwitches(std::string_view prefix, pid_t pid = 0);

// User and system CPU seconds of process `pid` so far, its threads that ended included.
double ProcessCpuSeconds(pid_t pid);

// A number of the status of process `pid` ("VmHWM", "VmRSS", "Threads", ...): sizes in KiB; 0 when absent.
int64_t ProcessStatus(pid_t pid, std::string_view key);

// How many descriptors process `pid` has open; 0 when it is gone.
int64_t OpenDescriptors(pid_t pid);

}  // namespace fernwick::testing
