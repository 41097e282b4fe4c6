// DirListing: the entries of one directory in ascending byte order of their names, with the open directory
// kept for status lookups of its entries. Most file systems tell an entry's type and inode in the listing
// itself, which spares a status lookup per entry.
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

  struct Entry {
    std::string name;
    unsigned char type;  // DT_REG, DT_DIR, ...; DT_UNKNOWN when the file system does not tell
    ino_t ino;
  };

  // Reads the entries ("." and ".." left out) and sorts them by name.
  core::Error Open(const std::string& path);
  // The entry's own status, not following a symbolic link; `path` only names it in the error.
  core::Error Lstat(const std::string& name, const std::string& path, struct stat& status) const;
  // The entry's status as far as the listing tells it: the type bits of st_mode, and for a regular file
  // st_dev (the directory's) and st_ino. Looks the status up when the listing does not tell the type.
  core::Error Status(const Entry& entry, const std::string& path, struct stat& status) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  DIR* dir_ = nullptr;
  dev_t dev_ = 0;
  std::vector<Entry> entries_;
};

// `dir` and `name` joined with one slash.
std::string JoinName(const std::string& dir, const std::string& name);

}  // namespace fernwick::pipeline::input::file
