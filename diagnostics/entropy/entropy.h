// The node-entropy check: a number read from a file (normally the kernel's available entropy) must not
// fall below a threshold.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "diagnostics/check.h"

namespace fernwick::diagnostics::entropy {

// The kernel's pool size, in bits.
inline constexpr char kPoolSizePath[] = "/proc/sys/kernel/random/poolsize";

// Settings: `path` (required, must exist) and `threshold` (default 800). Kernels whose pool holds 256 bits
// (Linux 5.18 and later) keep it full and report 256 at most, so there a threshold above 256 counts as
// 256: the pool is healthy when it is full. `pool_size_path` is where the pool's size is read.
core::Result<std::unique_ptr<Check>> New(const Settings& settings,
                                         const std::string& pool_size_path = kPoolSizePath);

}  // namespace fernwick::diagnostics::entropy
