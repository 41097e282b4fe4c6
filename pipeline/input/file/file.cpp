#include "pipeline/input/file/file.h"

#include <fcntl.h>
#include <linux/magic.h>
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

core::Result<std::shared_ptr<File>> NewFile(std::string path) {
  // Look before opening: opening a device can have effects of its own, and a FIFO blocks.
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    core::Error err = StatError("open", path, errno);
    core::log::Debug().Printf("failed to open file {}. {}", path, err);
    return err;
  }
  if (core::Error err = KindError(status); !err.ok()) return err;

  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    core::Error err = core::Error::FromErrno(fmt::format("open {}", path), errno);
    core::log::Debug().Printf("failed to open file {}. {}", path, err);
    return err;
  }
  auto close_fd = [&] {
    if (::close(fd) != 0) {
      core::log::Debug().Printf("Failed to close fd. {}", core::Error::FromErrno("close", errno));
    }
  };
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
  auto [dev, ino] = getFileID(status);
  const FileID id{dev, ino, ParentDirHash(path)};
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
