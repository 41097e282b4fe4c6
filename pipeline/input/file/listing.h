// DirListing: the entries of one directory in ascending byte order of their names, with the open directory
// kept for status lookups of its entries.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace fernwick::pipeline::input::file {

class DirListing {
 public:
  DirListing() = default;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  // Reads the names ("." and ".." left out) and sorts them.
  core::Error Open(const std::string& path);
  // The entry's own status, not following a symbolic link; `path` only names it in the error.
  core::Error Lstat(const std::string& name, const std::string& path, struct stat& status) const;
  const std::vector<std::string>& names() const { return names_; }

 private:
  DIR* dir_ = nullptr;
  std::vector<std::string> names_;
};

// `dir` and `name` joined with one slash.
std::string JoinName(const std::string& dir, const std::string& name);

}  // namespace fernwick::pipeline::input::file
