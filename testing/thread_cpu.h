// CPU time of this process's threads by name, from the scheduler's own accounting (for benchmarks that
// split a road's cost between the tasks that share it).
#pragma once

#include <cstdint>
#include <string_view>

namespace fernwick::testing {

// Nanoseconds of CPU used so far by the threads whose name begins with `prefix`.
int64_t ThreadsCpuNanos(std::string_view prefix);

}  // namespace fernwick::testing
