#include "pipeline/input/system/cgroup/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "core/mutex.h"

namespace fernwick::pipeline::input::system::cgroup {
namespace {

core::Error NotFound() { return core::Error("EOF", core::ErrorKind::kNotFound); }

// The names of the subdirectories of `dir`, sorted.
core::Error ListDirectories(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Error::FromErrno("open " + dir, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int errnum = errno;
    ::close(fd);
    return core::Error::FromErrno("open " + dir, errnum);
  }
  core::Error err;
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) err = core::Error::FromErrno("readdirent " + dir, errno);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return err;
}

// `rel` (a relative cgroup path) and a child's name.
std::string Child(const std::string& rel, std::string_view name) {
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out = rel;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Whether a directory name belongs to an id: it contains the id as written, or with "_" for every "-".
class IdMatcher {
 public:
  explicit IdMatcher(std::string_view id) : id_(id) {
    if (id_.find('-') != std::string::npos) {
      alt_ = id_;
      std::replace(alt_.begin(), alt_.end(), '-', '_');
    }
  }
  bool Matches(std::string_view name) const {
    if (id_.empty()) return false;
    return name.find(id_) != std::string_view::npos ||
           (!alt_.empty() && name.find(alt_) != std::string_view::npos);
  }

 private:
  std::string id_;
  std::string alt_;
};

class root final : public Root {
 public:
  root(std::shared_ptr<const Info> systemInfo, std::string cgroupFS, core::Clock& clock)
      : systemInfo_(std::move(systemInfo)), cgroupFS_(std::move(cgroupFS)), clock_(clock) {
    cache_.reserve(32);
  }

  const std::string& GetPath() const override { return cgroupFS_; }

  core::Result<std::unique_ptr<CgroupCollector>> Resolve(std::string_view id,
                                                         const std::optional<core::Regexp>& filter) override {
    if (id == "/" && !filter) return Build("/");
    // No id names no group; without this check every directory name would contain it.
    if (id.empty()) return NotFound();
    core::Result<std::string> path = Search(IdMatcher(id), filter);
    if (!path.ok()) return path.error();
    return Build(std::move(*path));
  }

 private:
  struct Entry {
    std::string path;      // relative path
    std::string basename;  // the directory's own name
  };
  // A directory whose children are still to be descended into.
  struct Frame {
    std::string dir;
    std::string rel;
    std::vector<std::string> names;
    size_t next = 0;
  };

  core::Result<std::unique_ptr<CgroupCollector>> Build(std::string path) {
    core::Result<std::unique_ptr<CgroupCollector>> collector =
        newCgroup(systemInfo_, cgroupFS_, std::move(path), clock_);
    if (!collector.ok()) core::log::Debug().Printf("failed to construct cgroup. {}", collector.error());
    return collector;
  }

  core::Result<std::string> Search(const IdMatcher& id, const std::optional<core::Regexp>& filter) {
    core::MutexLock lock(mu_);
    for (const Entry& e : cache_) {
      if (id.Matches(e.basename)) return e.path;
    }
    std::vector<Entry> fresh;
    fresh.reserve(cache_.size());
    cache_ = std::move(fresh);

    std::string start = core::filepath::Join(cgroupFS_, "cpu");
    struct stat st;
    if (::stat(start.c_str(), &st) != 0 && errno == ENOENT) {
      core::log::Debug().Printf("switching to cpu,cpuacct. {}",
                                core::Error::FromErrno("stat " + start, ENOENT));
      start = core::filepath::Join(cgroupFS_, "cpu,cpuacct");
    }
    return Walk(std::move(start), id, filter);
  }

  // Lists `dir` and records its children; returns the chosen child's path, or empty after pushing the
  // directory for the descent into its children.
  core::Result<std::string> Visit(std::string dir, std::string rel, const IdMatcher& id,
                                  const std::optional<core::Regexp>& filter, std::vector<Frame>& stack)
      FW_REQUIRES(mu_) {
    Frame frame{std::move(dir), std::move(rel), {}, 0};
    FW_RETURN_IF_ERROR(ListDirectories(frame.dir, frame.names));
    std::string chosen;
    for (const std::string& name : frame.names) {
      std::string path = Child(frame.rel, name);
      if (filter && !filter->MatchString(path)) continue;
      // Every sibling the filter lets through is recorded, also after the choice.
      if (chosen.empty() && id.Matches(name)) chosen = path;
      cache_.push_back(Entry{std::move(path), name});
    }
    if (chosen.empty()) stack.push_back(std::move(frame));
    return chosen;
  }

  core::Result<std::string> Walk(std::string start, const IdMatcher& id,
                                 const std::optional<core::Regexp>& filter) FW_REQUIRES(mu_) {
    std::vector<Frame> stack;
    core::Result<std::string> found = Visit(std::move(start), "/", id, filter, stack);
    if (!found.ok() || !found->empty()) return found;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.names.size()) {
        stack.pop_back();
        continue;
      }
      const std::string& name = top.names[top.next++];
      std::string dir = core::filepath::Join(top.dir, name);
      std::string rel = Child(top.rel, name);
      found = Visit(std::move(dir), std::move(rel), id, filter, stack);  // may move `top`
      if (!found.ok()) {
        // A directory that went away since its parent was listed, or one that cannot be read.
        core::log::Debug().Printf("error, while looking for cgroup. {}", found.error());
        continue;
      }
      if (!found->empty()) return found;
    }
    return NotFound();
  }

  const std::shared_ptr<const Info> systemInfo_;
  const std::string cgroupFS_;
  core::Clock& clock_;
  core::Mutex mu_;
  std::vector<Entry> cache_ FW_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Root> NewRoot(std::shared_ptr<const Info> systemInfo, std::string cgroupFS,
                              core::Clock& clock) {
  return std::make_shared<root>(std::move(systemInfo), std::move(cgroupFS), clock);
}

bool IsCgroupV2Only(const std::string& cgroupFS) {
  struct stat st;
  return ::stat(core::filepath::Join(cgroupFS, "cgroup.controllers").c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

// A file the system reports missing (ENOENT) is of the same kind, but carries its errno.
bool IsNotFound(const core::Error& err) { return err.Is(core::ErrorKind::kNotFound) && err.sys_errno() == 0; }

}  // namespace fernwick::pipeline::input::system::cgroup
