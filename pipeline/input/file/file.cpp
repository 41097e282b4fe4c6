#include "pipeline/input/file/file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "core/filepath/filepath.h"
#include "core/fnv.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"

namespace fernwick::pipeline::input::file {

namespace {

std::atomic<int64_t> open_files{0};

void CountOpen(int64_t delta) {
  static core::metrics::Rate* rate = core::metrics::GetRate("file_input_open");
  rate->Value(open_files.fetch_add(delta, std::memory_order_relaxed) + delta);
}

core::Error KindError(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return core::Error("path is directory", core::ErrorKind::kInvalid);
  if (!S_ISREG(status.st_mode)) return core::Error("path is not a regular file", core::ErrorKind::kInvalid);
  return {};
}

core::Error StatError(std::string_view op, const std::string& path, int errnum) {
  return core::Error::FromErrno(fmt::format("{} {}", op, path), errnum);
}

// The kernel's attribute file systems make their contents up on every read and report a size of 0 (or one
// page) whatever they hold: a reader would find each such file "truncated" at every pass and read it again
// without end. They hold no logs; the name of the one the handle is on, or nothing.
std::string_view KernelFileSystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return {};
  switch (fs.f_type) {
    case PROC_SUPER_MAGIC:
      return "proc";
    case SYSFS_MAGIC:
      return "sysfs";
    case CGROUP_SUPER_MAGIC:
      return "cgroup";
    case CGROUP2_SUPER_MAGIC:
      return "cgroup2";
    case DEBUGFS_MAGIC:
      return "debugfs";
    case TRACEFS_MAGIC:
      return "tracefs";
    case SECURITYFS_MAGIC:
      return "securityfs";
  }
  return {};
}

std::string WorkingDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return {};
  return buf;
}

}  // namespace

uint64_t stringHash(std::string_view text) {
  core::Fnv1aHash64 h;
  h.Write(text);
  return h.Sum();
}

std::pair<uint64_t, uint64_t> getFileID(const struct stat& status) {
  return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

namespace {

// The absolute, cleaned form of `path`; empty when the working directory cannot be found.
std::string Absolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return core::filepath::Clean(path);
  std::string cwd = WorkingDirectory();
  if (cwd.empty()) {
    core::log::Warn().Printf("failed to get absolute path of {}. {}", path,
                             core::Error::FromErrno("getwd", errno));
    return {};
  }
  return core::filepath::Join(cwd, path);
}

}  // namespace

uint64_t ParentDirHash(std::string_view path) {
  std::string absolute = Absolute(path);
  if (absolute.empty()) absolute = core::filepath::Clean(path);
  auto [dir, name] = core::filepath::Split(absolute);
  if (dir.empty()) return stringHash(".");
  if (dir.size() > 1) dir.remove_suffix(1);  // "/var/log/" -> "/var/log", "/" stays
  return stringHash(dir);
}

uint64_t DirectoryHash(std::string_view dir) {
  std::string absolute = Absolute(dir);
  return stringHash(absolute.empty() ? core::filepath::Clean(dir) : absolute);
}

core::Result<FileID> StatFileID(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return StatError("stat", path, errno);
  FW_RETURN_IF_ERROR(KindError(status));
  auto [dev, ino] = getFileID(status);
  return FileID{dev, ino, ParentDirHash(path)};
}

namespace {

// Checks what `fd`, just opened for `path`, is open on and gives the file's identity; closes `fd` when it
// fails.
core::Result<FileID> CheckOpened(int fd, const std::string& path) {
  auto close_fd = [&] {
    if (::close(fd) != 0) {
      core::log::Debug().Printf("Failed to close fd. {}", core::Error::FromErrno("close", errno));
    }
  };
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    core::Error err = core::Error::FromErrno(fmt::format("stat {}", path), errno);
    core::log::Debug().Printf("file.Stat failed for {}. {}", path, err);
    close_fd();
    return err;
  }
  // The path may have been replaced between the look and the open.
  if (core::Error err = KindError(status); !err.ok()) {
    close_fd();
    return err;
  }
  if (std::string_view fs = KernelFileSystem(fd); !fs.empty()) {
    close_fd();
    return core::Errorf(core::ErrorKind::kInvalid,
                        "path is on the kernel file system {}, whose files do not report their length", fs);
  }
  // Following a file is not using it: where the kernel allows (the daemon's own files, or CAP_FOWNER) reads
  // leave its access time alone, which also spares the file system an inode update for every read that
  // follows a write. Elsewhere the flag is refused and reads go on as before.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NOATIME);
  auto [dev, ino] = getFileID(status);
  return FileID{dev, ino, ParentDirHash(path)};
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// `path` below `root` opened with `flags`, every step of its resolution (symbolic links included) kept
// below `root`: a link that leads out, an absolute link or a ".." above the root fails with EXDEV.
core::Result<int> OpenBeneath(const std::string& root, const std::string& path, uint64_t flags) {
  const std::string clean_root = core::filepath::Clean(root);
  const std::string clean = core::filepath::Clean(path);
  const std::string prefix = clean_root == "/" ? "/" : clean_root + "/";
  if (clean.size() <= prefix.size() || clean.compare(0, prefix.size(), prefix) != 0) {
    return core::Error::FromErrno(fmt::format("open {}: not below {}", path, root), EXDEV);
  }
  const int dir = ::open(clean_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return StatError("open", clean_root, errno);
  struct open_how how = {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string relative = clean.substr(prefix.size());
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof(how));
  } while (fd < 0 && errno == EAGAIN);  // a rename elsewhere on the system raced the lookup
  const int saved = errno;
  ::close(dir);
  if (fd < 0) {
    return core::Error::FromErrno(
        fmt::format("open {}{}", path, saved == EXDEV ? ": leads out of " + clean_root : std::string()), saved);
  }
  return static_cast<int>(fd);
}

}  // namespace

core::Result<std::shared_ptr<File>> NewFile(std::string path) {
  // Look before opening: opening a device can have effects of its own, and a FIFO blocks.
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    core::Error err = StatError("open", path, errno);
    core::log::Debug().Printf("failed to open file {}. {}", path, err);
    return err;
  }
  if (core::Error err = KindError(status); !err.ok()) return err;

  const int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) {
    core::Error err = core::Error::FromErrno(fmt::format("open {}", path), errno);
    core::log::Debug().Printf("failed to open file {}. {}", path, err);
    return err;
  }
  return File::Adopt(fd, std::move(path));
}

core::Result<std::shared_ptr<File>> NewFileBeneath(const std::string& root, std::string path) {
  // A handle that only names the file: looking at it has no effect on what it is.
  core::Result<int> located = OpenBeneath(root, path, O_PATH | O_CLOEXEC);
  if (!located.ok()) {
    core::log::Debug().Printf("failed to open file {}. {}", path, located.error());
    return located.error();
  }
  struct stat status;
  core::Error err;
  if (::fstat(*located, &status) != 0) {
    err = StatError("stat", path, errno);
  } else {
    err = KindError(status);
  }
  int fd = -1;
  if (err.ok()) {
    // Reopening through the handle reads exactly the file it names, whatever the path means by now.
    const std::string self = fmt::format("/proc/self/fd/{}", *located);
    fd = ::open(self.c_str(), kReadFlags);
    if (fd < 0) err = core::Error::FromErrno(fmt::format("open {}", path), errno);
  }
  ::close(*located);
  if (!err.ok()) {
    core::log::Debug().Printf("failed to open file {}. {}", path, err);
    return err;
  }
  return File::Adopt(fd, std::move(path));
}

core::Result<FileID> StatFileIDBeneath(const std::string& root, const std::string& path) {
  FW_ASSIGN_OR_RETURN(int fd, OpenBeneath(root, path, O_PATH | O_CLOEXEC));
  struct stat status;
  const int rc = ::fstat(fd, &status);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return StatError("stat", path, saved);
  FW_RETURN_IF_ERROR(KindError(status));
  auto [dev, ino] = getFileID(status);
  return FileID{dev, ino, ParentDirHash(path)};
}

core::Result<std::string> ResolveDirBeneath(const std::string& root, const std::string& path) {
  FW_ASSIGN_OR_RETURN(int fd, OpenBeneath(root, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string real(PATH_MAX, '\0');
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(self.c_str(), real.data(), real.size());
  const int saved = errno;
  ::close(fd);
  if (n < 0) return core::Error::FromErrno(fmt::format("resolve {}", path), saved);
  real.resize(static_cast<size_t>(n));
  return real;
}

core::Result<std::shared_ptr<File>> File::Adopt(int fd, std::string path) {
  FW_ASSIGN_OR_RETURN(FileID id, CheckOpened(fd, path));
  std::shared_ptr<File> file(new File(std::move(path), id, fd));
  CountOpen(+1);
  return file;
}

File::~File() {
  if (fd_ >= 0) (void)Close();  // owners that care close first
}

core::Result<int64_t> File::Size() const {
  struct stat status;
  if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
    core::Error err = core::Error::FromErrno(fmt::format("stat {}", Path), fd_ < 0 ? EBADF : errno);
    core::log::Debug().Printf("file.Stat failed for {}. {}", Path, err);
    return err;
  }
  return static_cast<int64_t>(status.st_size);
}

core::Error File::Close() {
  if (fd_ < 0) {
    core::Error err = core::Error::FromErrno(fmt::format("close {}", Path), EINVAL);
    core::log::Debug().Printf("Failed to close fd {}. {}", Path, err);
    return err;
  }
  const int fd = fd_;
  fd_ = -1;
  // A failed close still releases the descriptor on Linux; the file counts as closed.
  if (::close(fd) != 0) {
    core::Error err = core::Error::FromErrno(fmt::format("close {}", Path), errno);
    core::log::Debug().Printf("Failed to close fd {}. {}", Path, err);
    CountOpen(-1);
    return err;
  }
  CountOpen(-1);
  return {};
}

core::Error File::ToHardlink(std::string_view) const {
  return core::Error("not supported on *nix", core::ErrorKind::kUnsupported);
}

int64_t OpenFiles() { return open_files.load(std::memory_order_relaxed); }

}  // namespace fernwick::pipeline::input::file
