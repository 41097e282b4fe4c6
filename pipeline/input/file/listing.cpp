#include "pipeline/input/file/listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fernwick::pipeline::input::file {

DirListing::~DirListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

core::Error DirListing::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Error::FromErrno(fmt::format("open {}", path), errno);
  dir_ = ::fdopendir(fd);
  if (dir_ == nullptr) {
    const int errnum = errno;
    ::close(fd);
    return core::Error::FromErrno(fmt::format("open {}", path), errnum);
  }
  errno = 0;
  while (dirent* entry = ::readdir(dir_)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names_.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return core::Error::FromErrno(fmt::format("readdirent {}", path), errno);
  std::sort(names_.begin(), names_.end());
  return {};
}

core::Error DirListing::Lstat(const std::string& name, const std::string& path, struct stat& status) const {
  if (::fstatat(::dirfd(dir_), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::Error::FromErrno(fmt::format("lstat {}", path), errno);
  }
  return {};
}

std::string JoinName(const std::string& dir, const std::string& name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace fernwick::pipeline::input::file
