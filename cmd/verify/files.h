// What the checks of the verify report ask of the file system, and how they show URLs.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace fernwick::cmd::verify {

struct DirEntry {
  std::string name;
  bool dir = false;  // a directory itself: a symbolic link to one counts as no directory
};

// The entries of a folder in name order.
core::Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Looks a path up, following symbolic links: whether it is a directory, or the error of the lookup
// ("stat <path>: <reason>", kind kNotFound when nothing is there).
core::Result<bool> IsDir(const std::string& path);

// A configured URL as the report and the log show it: as written, without user information.
std::string ShownURL(const std::string& text);

}  // namespace fernwick::cmd::verify
