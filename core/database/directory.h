// The database directory as a DB and its tables share it, and the file operations they make on it.
// Package-internal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/result.h"

namespace fernwick::core::database {

struct Configuration {
  // The log size in bytes, version byte included, at which a table is compacted; zero or less compacts
  // after every write.
  int64_t CompactAt = 0;
  // Open for reading only, beside the instance that writes: nothing on disk is created or changed.
  bool ReadOnly = false;
  // Flush the log to disk after every put (a delete always flushes).
  bool Fsync = false;
};

struct Directory {
  Directory(std::string dir_path, Configuration conf, Clock& time)
      : path(std::move(dir_path)), configuration(conf), clock(time) {}

  std::string Join(std::string_view name) const;

  const std::string path;
  const Configuration configuration;
  Clock& clock;
  // The one lock of the database and all its tables; writes hold it through their file operations.
  mutable SharedMutex mu;
};

// The names of the entries of `path` for which `keep` is true, in ascending byte order.
Result<std::vector<std::string>> ListDirectory(const std::string& path,
                                               const std::function<bool(std::string_view)>& keep);

Error RemoveFile(const std::string& path);
Error RenameFile(const std::string& from, const std::string& to);
// Makes the directory's entries (a rename, a new file) last through a machine stop. A file system that
// refuses to sync directories (EINVAL, ENOTSUP) is no failure.
Error SyncDirectory(const std::string& path);

}  // namespace fernwick::core::database
