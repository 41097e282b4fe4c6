/*
 * Turns a path pattern into one path and falls back to its input, so callers receive a string and
 * never an error.
 */
#include "environment/resolve_file.h"

#include <algorithm>
#include <vector>

#include "core/filepath/glob.h"
#include "core/log/log.h"

namespace fernwick::environment {

std::string resolveFileWithGlob(const std::string& path) {
  core::Result<std::vector<std::string>> matches = core::filepath::Glob(path);
  if (!matches.ok()) {
    core::log::Debug().Printf("failed to run {} as glob. {}", path, matches.error());
    return path;
  }
  if (matches->empty()) return path;
  // With token-b and token-a matched, this picks token-a.
  return *std::min_element(matches->begin(), matches->end());
}

}  // namespace fernwick::environment
