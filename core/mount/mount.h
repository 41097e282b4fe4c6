// Usage of the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace fernwick::core::mount {

struct Stats {
  uint64_t Total = 0;  // bytes
  uint64_t Free = 0;   // bytes
  uint64_t Avail = 0;  // bytes available to unprivileged users
  uint64_t INodes = 0;
  uint64_t INodesFree = 0;
};

// One statfs call; byte counts use the fragment size. On failure the stats are zero and the error is that
// of the call.
Result<Stats> GetStats(const std::string& path);

}  // namespace fernwick::core::mount
