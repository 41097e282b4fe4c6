/*
 * Wraps the POSIX calls made on the database directory: listing it, removing and renaming entries,
 * and syncing it. Failures come back as an Error built from errno and naming the path. Compaction
 * chains several of them: once the new file is written, RenameFile puts it over the table file,
 * then SyncDirectory makes that rename last before the old log is deleted.
 */
#include "core/database/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace fernwick::core::database {

std::string Directory::Join(std::string_view name) const {
  std::string joined;
  joined.reserve(path.size() + 1 + name.size());
  joined.append(path).append("/").append(name);
  return joined;
}

Result<std::vector<std::string>> ListDirectory(const std::string& path,
                                               const std::function<bool(std::string_view)>& keep) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Error::FromErrno(fmt::format("open {}", path), errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno. It is
    // cleared on each round because keep, or the call before, may have left a value in it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && keep(name)) names.emplace_back(name);
  }
  // Taken before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Error::FromErrno(fmt::format("readdir {}", path), err);
  // readdir promises no order. Table::Open needs the sorted one: table file F comes before its log
  // F.l, which is applied on top.
  std::sort(names.begin(), names.end());
  return names;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno(fmt::format("remove {}", path), errno);
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno(fmt::format("rename {} {}", from, to), errno);
  }
  return {};
}

Error SyncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(fmt::format("open {}", path), errno);
  Error e;
  // Some file systems cannot sync a directory at all and say so (EINVAL, ENOTSUP): there is nothing more
  // to make last, and failing would stop every compaction and opening there.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) {
    e = Error::FromErrno(fmt::format("sync {}", path), errno);
  }
  ::close(fd);
  return e;
}

}  // namespace fernwick::core::database
