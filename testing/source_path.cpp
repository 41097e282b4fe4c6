#include "testing/source_path.h"

namespace fernwick::testing {

// Only this file is compiled with the source directory, so that every other object stays the same from one
// checkout to the next and a compiler cache can share it.
std::string SourcePath(std::string_view relative) {
  return std::string(FERNWICK_SOURCE_DIR "/") + std::string(relative);
}

}  // namespace fernwick::testing
