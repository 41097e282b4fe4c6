/*
 * Expands a pattern from the right: the last element is split off, the directory part is expanded
 * first by recursion, and each directory found is then listed and filtered by that element. The
 * recursion ends at a directory part without special characters. Each level collects its
 * directories in its own list, so results follow directory order, then name order.
 */
#include "core/filepath/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/filepath/filepath.h"
#include "core/filepath/match.h"

namespace fernwick::core::filepath {
namespace {

// A backslash counts too, since a quoted name such as "a\*b" must go through Match to lose its
// quote.
bool HasMeta(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

// The entries of `dir` that match `pattern`, appended to `matches`.
Error GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& matches) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    FW_ASSIGN_OR_RETURN(bool matched, Match(pattern, name));
    if (matched) matches.push_back(Join(dir, name));
  }
  return {};
}

Error GlobInto(std::string_view pattern, std::vector<std::string>& matches) {
  // Matching against an empty name reads the whole pattern, so a malformed one fails even when no
  // directory is ever listed.
  if (Result<bool> valid = Match(pattern, ""); !valid.ok()) return valid.error();
  if (!HasMeta(pattern)) {
    struct stat st;
    // lstat does not follow links, so a symbolic link with a missing target still counts as
    // existing.
    if (::lstat(std::string(pattern).c_str(), &st) == 0) matches.emplace_back(pattern);
    return {};
  }
  auto [dir_part, file] = Split(pattern);
  std::string dir;
  if (dir_part.empty()) {
    dir = ".";
  } else if (dir_part == "/") {
    dir = "/";
  } else {
    dir = std::string(dir_part.substr(0, dir_part.size() - 1));
  }
  if (!HasMeta(dir)) return GlobDir(dir, file, matches);
  if (dir == pattern) return Error("syntax error in pattern", ErrorKind::kInvalid);
  std::vector<std::string> dirs;
  FW_RETURN_IF_ERROR(GlobInto(dir, dirs));
  for (const std::string& d : dirs) FW_RETURN_IF_ERROR(GlobDir(d, file, matches));
  return {};
}

}  // namespace

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  std::vector<std::string> matches;
  FW_RETURN_IF_ERROR(GlobInto(pattern, matches));
  return matches;
}

}  // namespace fernwick::core::filepath
