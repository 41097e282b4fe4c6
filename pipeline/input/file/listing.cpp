/*
 * Reads a directory once into a sorted list and keeps its stream open, so later lookups resolve
 * names against that same directory even if its path is renamed. Open has to succeed first, since
 * Status and Lstat rely on the stream and device number it stores. Status answers from the listed
 * type where it can and otherwise falls back to Lstat.
 */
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
    // Saved because close may overwrite errno; a failed fdopendir leaves the descriptor ours to
    // close.
    const int errnum = errno;
    ::close(fd);
    return core::Error::FromErrno(fmt::format("open {}", path), errnum);
  }
  struct stat own;
  if (::fstat(::dirfd(dir_), &own) != 0) return core::Error::FromErrno(fmt::format("stat {}", path), errno);
  dev_ = own.st_dev;
  // readdir returns null both at the end and on failure; only errno, cleared before each call,
  // tells them apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir_)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      entries_.push_back(Entry{std::string(name), entry->d_type, entry->d_ino});
    errno = 0;
  }
  if (errno != 0) return core::Error::FromErrno(fmt::format("readdirent {}", path), errno);
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return {};
}

core::Error DirListing::Status(const Entry& entry, const std::string& path, struct stat& status) const {
  static constexpr struct {
    unsigned char type;
    mode_t mode;
  } kTypes[] = {{DT_DIR, S_IFDIR},   {DT_LNK, S_IFLNK}, {DT_FIFO, S_IFIFO},
                {DT_SOCK, S_IFSOCK}, {DT_CHR, S_IFCHR}, {DT_BLK, S_IFBLK}};
  if (entry.type == DT_REG) {
    // A file mounted over this entry has another device and inode; its reader's handle tells the truth.
    status = {};
    status.st_mode = S_IFREG;
    status.st_dev = dev_;
    status.st_ino = entry.ino;
    return {};
  }
  // These types get no device or inode, so the zeros left there identify nothing.
  for (const auto& t : kTypes) {
    if (entry.type == t.type) {
      status = {};
      status.st_mode = t.mode;
      return {};
    }
  }
  return Lstat(entry.name, path, status);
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
  // "/" and "a" give "/a", but so does an empty dir: callers with relative names must handle that
  // themselves.
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace fernwick::pipeline::input::file
