// SourcePath: a file of the source tree (shipped configuration, test data) by its path from the top, found
// through the source directory the build was configured with. __FILE__ would not do: a compiler cache may
// have made it relative.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::testing {

std::string SourcePath(std::string_view relative);

}  // namespace fernwick::testing
