// Paths of credential files written as file-name patterns.
#pragma once

#include <string>

namespace fernwick::environment {

// The first path, in ascending name order, that the pattern matches; the path unchanged when it matches
// nothing (the empty path included) or is not a valid pattern (logged at debug level).
std::string resolveFileWithGlob(const std::string& path);

}  // namespace fernwick::environment
