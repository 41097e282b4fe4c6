// Opened log files and their identity.
//
// A FileID names a file by its device, its inode and a hash of its parent directory's absolute path, so a
// file keeps its identity when it is renamed within its directory (the usual rotation) and across restarts,
// and gets a new one when it moves to another directory. Stored read positions and followed files are keyed
// by it.
//
// A File is one open, read-only handle on a regular file, with the path it was opened under. Opening never
// blocks and refuses anything that is not a regular file (a directory, a FIFO, a device, a socket, also
// behind a symbolic link), and files of the kernel's attribute file systems (/proc, /sys, cgroups), whose
// sizes do not tell their length: tailing those would block or never end.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace fernwick::pipeline::input::file {

struct FileID {
  uint64_t Dev = 0;
  uint64_t INode = 0;
  uint64_t ParentDirHash = 0;

  bool operator==(const FileID&) const = default;
};

struct FileIDHash {
  size_t operator()(const FileID& id) const noexcept {
    uint64_t h = id.Dev * 0x9e3779b97f4a7c15ull;
    h ^= id.INode + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= id.ParentDirHash + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

// The FNV-1a 64-bit hash of the text's bytes.
uint64_t stringHash(std::string_view text);

// The device and inode numbers of a status record.
std::pair<uint64_t, uint64_t> getFileID(const struct stat& status);

// The hash of the absolute form of `path`'s parent directory ("/" for a file directly under the root). A
// relative path is joined to the working directory first; when that cannot be found, the path's own
// directory part (or ".") is hashed, with a warning.
uint64_t ParentDirHash(std::string_view path);
// The hash of the absolute form of the directory `dir`, as ParentDirHash gives it for a file in it.
uint64_t DirectoryHash(std::string_view dir);

// The identity of the file at `path` from its status (following symbolic links). Fails like NewFile does
// for a path that cannot be opened as a regular file.
core::Result<FileID> StatFileID(const std::string& path);

class File {
 public:
  ~File();  // closes a handle that was not closed
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string Path;  // as given to NewFile
  const FileID Id;

  // The handle; -1 once closed. Its offset is the reader's offset.
  int Fd() const { return fd_; }
  // The size from the status of the open handle, so it answers after the path was moved or removed.
  core::Result<int64_t> Size() const;
  // Closes the handle. A second call fails (as an invalid argument) and changes nothing.
  core::Error Close();
  // Not available on this platform: always fails with "not supported on *nix".
  core::Error ToHardlink(std::string_view directory) const;

 private:
  friend core::Result<std::shared_ptr<File>> NewFile(std::string path);
  friend core::Result<std::shared_ptr<File>> NewFileBeneath(const std::string& root, std::string path);

// NewFile for a file found below `root` in a tree that others write (a container's volume): every step of
// resolving `path` stays below `root`, so a symbolic link (of the file or of a directory on its way) that
// leads out of the root fails (EXDEV) instead of opening what it points to.
core::Result<std::shared_ptr<File>> NewFileBeneath(const std::string& root, std::string path);
// StatFileID with the resolution of NewFileBeneath.
core::Result<FileID> StatFileIDBeneath(const std::string& root, const std::string& path);
  File(std::string path, FileID id, int fd) : Path(std::move(path)), Id(id), fd_(fd) {}
  // Takes `fd`, just opened for `path`, once it is known to be open on a regular file (else closes it).
  static core::Result<std::shared_ptr<File>> Adopt(int fd, std::string path);

  int fd_;
};

// Opens `path` read-only and fixes its identity. A directory fails with "path is directory", anything else
// that is not a regular file with "path is not a regular file", a file of /proc, /sys or a cgroup tree with
// "path is on the kernel file system <name>, ...".
core::Result<std::shared_ptr<File>> NewFile(std::string path);

// NewFile for a file found below `root` in a tree that others write (a container's volume): every step of
// resolving `path` stays below `root`, so a symbolic link (of the file or of a directory on its way) that
// leads out of the root fails (EXDEV) instead of opening what it points to.
core::Result<std::shared_ptr<File>> NewFileBeneath(const std::string& root, std::string path);
// StatFileID with the resolution of NewFileBeneath.
core::Result<FileID> StatFileIDBeneath(const std::string& root, const std::string& path);

// The real path of the directory `path` below `root`, resolved as NewFileBeneath resolves: a "..", an
// absolute symbolic link or a link that leads out of `root` fails (EXDEV), as does a path not below it.
// Fails with ENOENT while the directory is not there.
core::Result<std::string> ResolveDirBeneath(const std::string& root, const std::string& path);

// The number of Files open in this process (recorded in the rate file_input_open on every change).
int64_t OpenFiles();

}  // namespace fernwick::pipeline::input::file

template <>
struct std::hash<fernwick::pipeline::input::file::FileID> : fernwick::pipeline::input::file::FileIDHash {};

// An identity prints as its three numbers in decimal, in braces: "{2049 1234 567}".
template <>
struct fmt::formatter<fernwick::pipeline::input::file::FileID> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const fernwick::pipeline::input::file::FileID& id, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {}}}", id.Dev, id.INode, id.ParentDirHash);
  }
};
