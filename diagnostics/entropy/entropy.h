// The node-entropy check: a number read from a file (normally the kernel's available entropy) must not
// fall below a threshold.
#pragma once

#include <memory>

#include "core/result.h"
#include "diagnostics/check.h"

namespace fernwick::diagnostics::entropy {

// Settings: `path` (required, must exist) and `threshold` (default 800).
core::Result<std::unique_ptr<Check>> New(const Settings& settings);

}  // namespace fernwick::diagnostics::entropy
