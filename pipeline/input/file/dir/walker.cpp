#include "pipeline/input/file/dir/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/filepath/filepath.h"
#include "core/filepath/match.h"
#include "core/log/log.h"
#include "pipeline/input/file/listing.h"

namespace fernwick::pipeline::input::file::dir {

std::vector<std::string> PathComponents(std::string_view path) {
  std::vector<std::string> out;
  const std::string clean = core::filepath::Clean(path);
  if (clean == "." || clean == "/") return out;
  size_t i = clean[0] == '/' ? 1 : 0;
  while (i <= clean.size()) {
    size_t slash = clean.find('/', i);
    if (slash == std::string::npos) slash = clean.size();
    out.emplace_back(clean.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

walker::walker(WalkerOptions options, watcherReceiver& receiver)
    : options_(std::move(options)),
      clean_root_(core::filepath::Clean(options_.root)),
      glob_pattern_(options_.glob.empty() ? std::string()
                                          : core::filepath::Join(options_.root, options_.glob)),
      receiver_(receiver) {
  if (!glob_pattern_.empty()) glob_components_ = PathComponents(glob_pattern_);
  root_components_ = PathComponents(options_.root).size();
}

bool walker::Recursive() const {
  if (options_.recursive) return true;
  if (options_.match) {
    if (options_.match->String().find('/') != std::string::npos) {
      core::log::Debug().Printf("changing to recursive, as match pattern contains {}", "/");
      return true;
    }
    return false;
  }
  if (options_.glob.find('/') != std::string::npos) {
    core::log::Debug().Printf("changing to recursive, as glob pattern contains {}", "/");
    return true;
  }
  return false;
}

namespace {

// The directory (or one of the path's components) does not exist: what it held is gone too.
bool IsGone(const core::Error& err) { return err.sys_errno() == ENOENT || err.sys_errno() == ENOTDIR; }

}  // namespace

core::Error walker::Walk() {
  for (auto& [id, watched] : watchedFiles_) watched.refreshed = false;
  unlisted_.clear();
  failed_before_.swap(failed_);
  failed_.clear();
  core::Error err;
  if (Recursive()) {
    core::log::Trace().Printf("Cannot use simplified walk function");
    err = WalkRecursive();
  } else {
    core::log::Trace().Printf("Using simplified walk function");
    err = WalkOneLevel();
  }
  if (!err.ok()) {
    core::log::Debug().Printf("failed to walk {}. {}", options_.root, err);
    Unlisted(clean_root_, err);
  }

  for (auto it = watchedFiles_.begin(); it != watchedFiles_.end();) {
    if (it->second.refreshed || BelowUnlisted(it->second.file->Path)) {
      ++it;
      continue;
    }
    const std::shared_ptr<File>& file = it->second.file;
    if (core::Error removed = receiver_.onRemoved(file); !removed.ok()) {
      core::log::Warn().Printf("Failed to remove file {} from monitoring. {}", file->Path, removed);
      ++it;
      continue;
    }
    it = watchedFiles_.erase(it);
  }
  return err;
}

core::Error walker::WalkRecursive() {
  struct Frame {
    std::string dir;
    uint64_t dir_hash;
    DirListing listing;
    size_t next = 0;
  };
  std::vector<std::unique_ptr<Frame>> stack;

  // Lists a directory the walk is about to enter; the visit learns whether that failed.
  auto enter = [&](const std::string& path, const struct stat& status, uint64_t parent_hash) {
    auto frame = std::make_unique<Frame>();
    core::Error listed = frame->listing.Open(path);
    if (visit(path, &status, listed, parent_hash) == Visit::kSkip) return;
    if (!listed.ok()) {
      Unlisted(core::filepath::Clean(path), listed);
      return;
    }
    frame->dir = core::filepath::Clean(path);
    frame->dir_hash = DirectoryHash(frame->dir);
    stack.push_back(std::move(frame));
  };

  struct stat status;
  if (::lstat(options_.root.c_str(), &status) != 0) {
    core::Error err = core::Error::FromErrno(fmt::format("lstat {}", options_.root), errno);
    visit(options_.root, nullptr, err, 0);
    Unlisted(clean_root_, err);
    return {};
  }
  const uint64_t root_parent_hash = ParentDirHash(options_.root);
  if (S_ISDIR(status.st_mode)) {
    enter(options_.root, status, root_parent_hash);
  } else {
    visit(options_.root, &status, {}, root_parent_hash);
  }
  while (!stack.empty()) {
    Frame& frame = *stack.back();
    if (frame.next == frame.listing.entries().size()) {
      stack.pop_back();
      continue;
    }
    const DirListing::Entry& entry = frame.listing.entries()[frame.next++];
    const std::string path = JoinName(frame.dir, entry.name);
    if (core::Error err = frame.listing.Status(entry, path, status); !err.ok()) {
      visit(path, nullptr, err, frame.dir_hash);
      Unlisted(path, err);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      enter(path, status, frame.dir_hash);  // may grow the stack: `frame` is not used after this
    } else {
      visit(path, &status, {}, frame.dir_hash);
    }
  }
  return {};
}

core::Error walker::WalkOneLevel() {
  DirListing listing;
  FW_RETURN_IF_ERROR(listing.Open(options_.root));
  const uint64_t dir_hash = DirectoryHash(options_.root);
  for (const DirListing::Entry& entry : listing.entries()) {
    const std::string path = JoinName(clean_root_, entry.name);
    struct stat status;
    core::Error err = listing.Status(entry, path, status);
    visit(path, err.ok() ? &status : nullptr, err, dir_hash);
    if (!err.ok()) Unlisted(path, err);
  }
  return {};
}

void walker::Unlisted(const std::string& path, const core::Error& failure) {
  if (!IsGone(failure)) unlisted_.push_back(path);
}

bool walker::BelowUnlisted(const std::string& path) const {
  for (const std::string& dir : unlisted_) {
    if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) continue;
    if (path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/') return true;
  }
  return false;
}

void walker::OpenFailed(const std::string& path, const core::Error& failure) {
  const bool known = failed_before_.count(path) > 0 || failed_.count(path) > 0;
  failed_.insert(path);
  if (known) {
    core::log::Debug().Printf("Failed to open file '{}'. {}", path, failure);
  } else {
    core::log::Warn().Printf("Failed to open file '{}'. {}", path, failure);
  }
}

walker::Visit walker::visit(const std::string& path, const struct stat* status, const core::Error& failure,
                            uint64_t dir_hash) {
  if (!failure.ok()) {
    core::log::Debug().Printf("Error walking '{}'. {}", path, failure);
    return Visit::kContinue;
  }
  if (S_ISREG(status->st_mode) || S_ISLNK(status->st_mode)) return visitFile(path, *status, dir_hash);
  if (S_ISDIR(status->st_mode)) return visitDirectory(path);
  core::log::Trace().Printf("Not a file '{}'", path);
  return Visit::kContinue;
}

bool walker::Matches(const std::string& path) {
  if (options_.match) {
    std::optional<std::string> relative = RelativePath(clean_root_, path);
    return options_.match->MatchString(relative ? *relative : path);
  }
  if (!glob_pattern_.empty()) {
    core::Result<bool> matched = core::filepath::Match(glob_pattern_, path);
    if (!matched.ok()) {
      core::log::Warn().Printf("Match failed for '{}'. {}", path, matched.error());
      return false;
    }
    return *matched;
  }
  return true;
}

walker::Visit walker::visitFile(const std::string& path, const struct stat& status, uint64_t dir_hash) {
  if (options_.skipCompressed && path.ends_with(".gz")) {
    core::log::Trace().Printf("Compressed, not followed '{}'", path);
    return Visit::kContinue;
  }
  if (!Matches(path)) {
    core::log::Trace().Printf("Not matched '{}'", path);
    return Visit::kContinue;
  }
  core::log::Trace().Printf("Matched '{}'", path);
  // A known file is recognised by its status; only a new one is opened.
  FileID id;
  if (S_ISREG(status.st_mode)) {
    auto [dev, ino] = getFileID(status);
    id = FileID{dev, ino, dir_hash};
  } else {
    core::Result<FileID> linked =
        options_.beneathRoot ? StatFileIDBeneath(clean_root_, path) : StatFileID(path);
    if (!linked.ok()) {
      OpenFailed(path, linked.error());
      return Visit::kContinue;
    }
    id = *linked;
  }
  Follow(path, id);
  return Visit::kContinue;
}

void walker::Follow(const std::string& path, FileID id) {
  if (auto it = watchedFiles_.find(id); it != watchedFiles_.end()) {
    core::log::Trace().Printf("Refreshed {}", id);
    it->second.refreshed = true;
    return;
  }
  core::Result<std::shared_ptr<File>> opened =
      options_.beneathRoot ? NewFileBeneath(clean_root_, path) : NewFile(path);
  if (!opened.ok()) {
    OpenFailed(path, opened.error());
    return;
  }
  std::shared_ptr<File> file = std::move(*opened);
  if (file->Id != id) {
    // Replaced between the look and the open: the open handle tells.
    if (auto it = watchedFiles_.find(file->Id); it != watchedFiles_.end()) {
      it->second.refreshed = true;
      if (core::Error err = file->Close(); !err.ok())
        core::log::Warn().Printf("Failed to close the file '{}'. {}", path, err);
      return;
    }
  }
  core::log::Trace().Printf("New file {}", file->Id);
  if (options_.hardlinks) {
    core::Error err = file->ToHardlink(options_.hardlinksPath);
    core::log::Warn().Printf("Failed to convert file to hardlink {}. {}", path, err);
    (void)file->Close();  // the file is given up; the warning above says why
    return;
  }
  if (core::Error err = receiver_.onAdded(file); !err.ok()) {
    core::log::Warn().Printf("Failed to add file {} to monitoring. {}", path, err);
    (void)file->Close();  // the file is given up; the warning above says why
    return;
  }
  const FileID followed = file->Id;
  watchedFiles_[followed] = watchedFile{std::move(file), true};
}

walker::Visit walker::visitDirectory(const std::string& path) {
  const std::vector<std::string> components = PathComponents(path);
  const size_t n = components.size();
  if (!glob_pattern_.empty() && !options_.match) {
    if (glob_components_.size() < n) {
      core::log::Warn().Printf("skipping {} because of max depth {}", glob_pattern_, n);
      return Visit::kSkip;
    }
    for (size_t i = root_components_; i < n; i++) {
      core::Result<bool> matched = core::filepath::Match(glob_components_[i], components[i]);
      if (!matched.ok() || !*matched) {
        core::log::Debug().Printf("skipping because does not match");
        return Visit::kSkip;
      }
    }
  }
  if (static_cast<size_t>(std::max(options_.maxDepth, 0)) < n) {
    core::log::Warn().Printf("path {} over maximum depth {}", path, options_.maxDepth);
    return Visit::kSkip;
  }
  core::log::Trace().Printf("Not a file '{}'", path);
  return Visit::kContinue;
}

std::optional<std::string> RelativePath(std::string_view root, std::string_view path) {
  const std::string clean_root = core::filepath::Clean(root);
  const std::string clean = core::filepath::Clean(path);
  if (clean == clean_root) return std::string(".");
  const size_t skip = clean_root == "/" ? 1 : clean_root.size() + 1;
  if (clean.size() > skip && clean.compare(0, clean_root.size(), clean_root) == 0 &&
      (clean_root == "/" || clean[clean_root.size()] == '/')) {
    return clean.substr(skip);
  }
  return std::nullopt;
}

void walker::CloseAll() {
  core::log::Debug().Printf("closing all files");
  for (auto& [id, watched] : watchedFiles_) {
    core::log::Trace().Printf("closing {}", watched.file->Path);
    if (core::Error err = watched.file->Close(); !err.ok()) {
      core::log::Warn().Printf("Failed to close the file '{}'. {}", watched.file->Path, err);
    }
  }
  watchedFiles_.clear();
  core::log::Debug().Printf("all files closed");
}

}  // namespace fernwick::pipeline::input::file::dir
