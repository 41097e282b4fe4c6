/*
 * Turns the numeric directories under the proc directory into one record per process. Collect
 * lists the directory, sets dir_ for each process and calls collectProc, which reads the stat file
 * first: without a usable one there is no record, while a failure in a later file only costs that
 * file's values. The path and read buffers are members shared by these steps, so each file's
 * content has to be used before the next read replaces it.
 */
#include "pipeline/input/system/proc/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/input/system/files.h"

namespace fernwick::pipeline::input::system::proc {
namespace {

// Accepts names made of digits alone: "42" passes, while "", "self" and "4x" do not.
bool IsProcessID(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The names of the directory's entries (without "." and ".."), into `names`; `dirsOnly` keeps only
// directories.
core::Error ListDir(const std::string& path, bool dirsOnly, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return core::Error::FromErrno("open " + path, errno);
  core::Error err;
  while (true) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // errno has to be cleared before each call to tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // The names gathered before the failure stay in `names`, which readTaskCapabilities relies
      // on.
      if (errno != 0) err = core::Error::FromErrno("readdirent " + path, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (dirsOnly) {
      bool isDir = entry->d_type == DT_DIR;
      // Some file systems do not report the entry type, so it is looked up here. Links are not
      // followed, which treats a link to a directory as no directory, just as DT_LNK would be.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!isDir) continue;
    }
    names.emplace_back(name);
  }
  ::closedir(dir);
  return err;
}

}  // namespace

Collector::Collector(std::shared_ptr<const Info> systemInfo, std::string pathProc, bool includeSystemThreads,
                     core::Clock& clock)
    : systemInfo_(std::move(systemInfo)),
      pathProc_(std::move(pathProc)),
      includeSystemThreads_(includeSystemThreads),
      clock_(clock) {}

core::Error Collector::Collect(Snapshot& out) {
  out.ts = clock_.Now();
  out.procs.clear();
  // On failure `out` already has its new time and no processes, but still holds its former CPU
  // sample.
  FW_RETURN_IF_ERROR(ListDir(pathProc_, true, names_));
  out.system = systemInfo_->GetCPUSample();
  out.procs.reserve(names_.size());
  for (const std::string& name : names_) {
    if (!IsProcessID(name)) continue;
    dir_.assign(pathProc_).append("/").append(name).append("/");
    procSample p;
    if (collectProc(p)) out.procs.emplace(name, std::move(p));
  }
  return {};
}

const std::string& Collector::PathOf(std::string_view name) {
  // Each call overwrites path_, so a reference returned earlier then shows the new path.
  path_.assign(dir_).append(name);
  return path_;
}

bool Collector::ReadContent(const std::string& path, core::Error& err) {
  err = ReadFile(path, content_);
  if (!err.ok() && !content_.empty()) core::log::Warn().Printf("Failed to parse {}. {}", path, err);
  // Bytes read before a failure count as success, and `err` still holds the error.
  return err.ok() || !content_.empty();
}

bool Collector::collectProc(procSample& p) {
  // Refers to path_, so it names the stat file only until the next PathOf call.
  const std::string& stat = PathOf("stat");
  if (core::Error err = ReadFile(stat, stat_); !err.ok()) {
    core::log::Debug().Printf("failed to read {}", stat);
    return false;
  }
  SplitStat(stat_, fields_, scratch_);
  // Index 14 is read below, so at least 15 fields are needed.
  if (fields_.size() <= 14) {
    core::log::Debug().Printf("not enough fields in {}", stat);
    return false;
  }
  // Compared as text, and before any other file is opened, so a process left out costs a single
  // read.
  if (!includeSystemThreads_ && fields_[5] == "0" && fields_[6] == "0" && fields_[14] == "0") return false;
  FillStat(fields_, stat, p);

  core::Error err;
  if (ReadContent(PathOf("cpuset"), err)) {
    p.f.cpuset.emplace(core::TrimSpace(content_));
  } else {
    core::log::Debug().Printf("Failed to read {}. {}", path_, err);
  }

  if (ReadContent(PathOf("cmdline"), err)) {
    CMDLine(content_, p.f.cmdline);
  } else {
    core::log::Debug().Printf("Failed to read {}. {}", path_, err);
  }

  if (ReadContent(PathOf("io"), err)) {
    ReadIO(content_, path_, p);
  } else {
    core::log::Debug().Printf("Failed to read {}", path_);
  }

  // Calls ReadFile directly, so a read that failed part way is not used: "667" cut to "66" would
  // still parse as a number.
  if (core::Error read = ReadFile(PathOf("oom_score"), content_); !read.ok()) {
    core::log::Debug().Printf("Failed to read {}. {}", path_, read);
  } else {
    int64_t score = 0;
    if (core::Error parse = ParseInt64(core::TrimSpace(content_), score); !parse.ok()) {
      core::log::Warn().Printf("Failed to parse {}. {}", path_, parse);
    } else {
      p.Add(kOOMScore, score);
    }
  }

  if (ReadContent(PathOf("status"), err)) {
    ReadStatus(content_, path_, lineFields_, p);
  } else {
    core::log::Debug().Printf("fsailed to read {}", path_);
  }

  readTaskCapabilities(p);
  return true;
}

void Collector::readTaskCapabilities(procSample& p) {
  const std::string task = dir_ + "task";
  // Gives up only when there are no names at all; a listing that broke off still yields the
  // threads found so far.
  if (core::Error err = ListDir(task, false, threads_); !err.ok() && threads_.empty()) {
    core::log::Debug().Printf("Failed to read {}", task);
    return;
  }
  std::array<CapabilityDigits, kCapabilitySets> masks{};
  core::Error err;
  for (const std::string& thread : threads_) {
    path_.assign(task).append("/").append(thread).append("/status");
    if (ReadContent(path_, err)) {
      MergeCapabilities(content_, path_, masks);
    } else {
      core::log::Debug().Printf("Failed to read {}", path_);
    }
  }
  // Stored once, after all threads went into the same masks; a thread whose status cannot be read
  // is passed over.
  p.f.capabilities = masks;
}

}  // namespace fernwick::pipeline::input::system::proc
