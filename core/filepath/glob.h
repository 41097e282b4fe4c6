// Expanding a shell file-name pattern (match.h) against the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace fernwick::core::filepath {

// Every existing path that the pattern names, each directory's entries in ascending name order; wildcards
// may stand in any element of the path. A pattern without wildcards gives itself when the path exists.
// Unreadable directories give no matches; only a malformed pattern fails ("syntax error in pattern").
Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace fernwick::core::filepath
