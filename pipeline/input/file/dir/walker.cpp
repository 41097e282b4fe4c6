/*
 * Walks a directory and keeps the map of followed files in step with what it finds. Walk marks the
 * known files as not refreshed, makes a one-level or a recursive pass, then reports those still
 * unmarked to the receiver as removed, sparing files under paths that could not be read. Within a
 * pass an entry goes from visit to visitFile, where the first matching selector is chosen, and on
 * to Follow, which refreshes a known id or opens the file and offers it to the receiver. Selectors
 * travel as a bit set that narrows on the way down.
 */
#include "pipeline/input/file/dir/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/contract/contract.h"
#include "core/filepath/filepath.h"
#include "core/filepath/match.h"
#include "core/log/log.h"
#include "pipeline/input/file/listing.h"

namespace fernwick::pipeline::input::file::dir {

// Splits the cleaned path at its slashes: "/var/log" starts at index 1, gives "var" and "log", and
// stops once i is 9, past the size of 8. "/" and "." have no components, so the root of the file
// system counts as depth 0.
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
    : options_(std::move(options)), clean_root_(core::filepath::Clean(options_.root)), receiver_(receiver) {
  // Strictly less, because options_.glob and options_.match form one more selector ahead of these.
  // Each selector owns the bit of its index, and a lower index wins when several match.
  core::contract::True(options_.moreSelectors.size() < kMaxSelectors);
  root_components_ = PathComponents(options_.root).size();
  const auto add = [&](const std::string& glob, const std::optional<core::Regexp>& match, bool recursive) {
    compiledSelector s;
    if (!glob.empty()) {
      // Joined with the root because Matches compares a glob with the whole path, whereas a
      // regular expression sees the path relative to the root. An empty glob leaves the pattern
      // empty, which selects any file.
      s.glob_pattern = core::filepath::Join(options_.root, glob);
      s.glob_components = PathComponents(s.glob_pattern);
    }
    s.match = match;
    s.recursive = recursive;
    // A pattern of several path components can only select below the root.
    const std::string& pattern = match ? match->String() : glob;
    if (!recursive && pattern.find('/') != std::string::npos) {
      core::log::Debug().Printf("changing to recursive, as {} pattern contains {}", match ? "match" : "glob",
                                "/");
      s.recursive = true;
    }
    const Selectors bit = Selectors{1} << selectors_.size();
    all_ |= bit;
    if (s.recursive) recursive_ |= bit;
    selectors_.push_back(std::move(s));
  };
  add(options_.glob, options_.match, options_.recursive);
  for (const FileSelector& more : options_.moreSelectors) add(more.glob, more.match, more.recursive);
}

namespace {

// The directory (or one of the path's components) does not exist: what it held is gone too.
bool IsGone(const core::Error& err) { return err.sys_errno() == ENOENT || err.sys_errno() == ENOTDIR; }

}  // namespace

core::Error walker::Walk() {
  for (auto& [id, watched] : watchedFiles_) watched.refreshed = false;
  unlisted_.clear();
  // Keeps the failures of the last walk for OpenFailed, so a path that fails walk after walk is
  // warned about once. After a walk without failure it is warned about again.
  failed_before_.swap(failed_);
  failed_.clear();
  core::Error err;
  if (recursive_ != 0) {
    core::log::Trace().Printf("Cannot use simplified walk function");
    err = WalkRecursive();
  } else {
    core::log::Trace().Printf("Using simplified walk function");
    err = WalkOneLevel();
  }
  // Only the one-level walk returns an error; the recursive one records its failures itself.
  // Marking the root as unlisted spares the files below it from removal, but if the root no longer
  // exists nothing is marked and they are reported as removed.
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
    // When the receiver refuses, the entry stays in the map and the removal is tried again on the
    // next walk.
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
    Selectors selectors;  // those that may select the directory's files
    DirListing listing;
    size_t next = 0;
  };
  // An explicit stack, walked depth first: a subdirectory is finished before the remaining entries
  // of its parent. Frames are held by pointer, so they stay in place when the vector grows.
  std::vector<std::unique_ptr<Frame>> stack;

  // Lists a directory the walk is about to enter, unless none of `candidates` may select anything in it.
  auto enter = [&](const std::string& path, Selectors candidates) {
    auto frame = std::make_unique<Frame>();
    frame->selectors = visitDirectory(path, candidates);
    if (frame->selectors == 0) return;
    if (core::Error listed = frame->listing.Open(path); !listed.ok()) {
      core::log::Debug().Printf("Error walking '{}'. {}", path, listed);
      Unlisted(core::filepath::Clean(path), listed);
      return;
    }
    frame->dir = core::filepath::Clean(path);
    frame->dir_hash = DirectoryHash(frame->dir);
    stack.push_back(std::move(frame));
  };

  // lstat does not follow links: a root that is itself a symbolic link is handled as a single
  // entry by visit and is not entered as a directory.
  struct stat status;
  if (::lstat(options_.root.c_str(), &status) != 0) {
    core::Error err = core::Error::FromErrno(fmt::format("lstat {}", options_.root), errno);
    visit(options_.root, nullptr, err, 0, all_);
    Unlisted(clean_root_, err);
    return {};
  }
  // Needed when the root is a single file, whose id carries the hash of the directory that holds
  // it.
  const uint64_t root_parent_hash = ParentDirHash(options_.root);
  if (S_ISDIR(status.st_mode)) {
    enter(options_.root, all_);
  } else {
    visit(options_.root, &status, {}, root_parent_hash, all_);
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
      visit(path, nullptr, err, frame.dir_hash, frame.selectors);
      Unlisted(path, err);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      // Selectors that are not recursive lose their bit here, so they choose files directly in the
      // root only. If no bit is left, `enter` returns without listing the directory.
      enter(path, frame.selectors & recursive_);  // may grow the stack: `frame` is not used after this
    } else {
      visit(path, &status, {}, frame.dir_hash, frame.selectors);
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
    if (err.ok() && S_ISDIR(status.st_mode)) {
      (void)visitDirectory(path, all_);  // not entered; told as a walk of the tree would
      continue;
    }
    visit(path, err.ok() ? &status : nullptr, err, dir_hash, all_);
    // One entry without a status may still be a followed file; noting its path keeps that file
    // from being taken for removed.
    if (!err.ok()) Unlisted(path, err);
  }
  return {};
}

// Notes a path whose content is unknown. A path that no longer exists is left out, so the files
// followed there are dropped at the end of the walk.
void walker::Unlisted(const std::string& path, const core::Error& failure) {
  if (!IsGone(failure)) unlisted_.push_back(path);
}

bool walker::BelowUnlisted(const std::string& path) const {
  for (const std::string& dir : unlisted_) {
    if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) continue;
    // The prefix must end at a component border: with "/var/log/app" unlisted,
    // "/var/log/app/x.log" is below it, but "/var/log/app2/x.log" has '2' at index 12 and is not.
    // A `dir` ending in a slash, such as "/", already ends at a border.
    if (path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/') return true;
  }
  return false;
}

// Warns on the first failure of a path and only writes a debug line when it failed earlier in this
// walk or in the one before.
void walker::OpenFailed(const std::string& path, const core::Error& failure) {
  const bool known = failed_before_.count(path) > 0 || failed_.count(path) > 0;
  failed_.insert(path);
  if (known) {
    core::log::Debug().Printf("Failed to open file '{}'. {}", path, failure);
  } else {
    core::log::Warn().Printf("Failed to open file '{}'. {}", path, failure);
  }
}

// `status` is null whenever `failure` is set, so the failure has to be checked first. Other types,
// such as sockets and pipes, are never opened.
void walker::visit(const std::string& path, const struct stat* status, const core::Error& failure,
                   uint64_t dir_hash, Selectors selectors) {
  if (!failure.ok()) {
    core::log::Debug().Printf("Error walking '{}'. {}", path, failure);
    return;
  }
  if (S_ISREG(status->st_mode) || S_ISLNK(status->st_mode)) {
    visitFile(path, *status, dir_hash, selectors);
    return;
  }
  core::log::Trace().Printf("Not a file '{}'", path);
}

bool walker::Matches(const compiledSelector& s, const std::string& path,
                     std::optional<std::string>& relative) {
  if (s.match) {
    // Computed at most once per file and shared by the selectors that follow, through the caller's
    // `relative`.
    if (!relative) relative = RelativePath(clean_root_, path).value_or(path);
    return s.match->MatchString(*relative);
  }
  if (!s.glob_pattern.empty()) {
    core::Result<bool> matched = core::filepath::Match(s.glob_pattern, path);
    if (!matched.ok()) {
      core::log::Warn().Printf("Match failed for '{}'. {}", path, matched.error());
      return false;
    }
    return *matched;
  }
  return true;
}

void walker::visitFile(const std::string& path, const struct stat& status, uint64_t dir_hash,
                       Selectors selectors) {
  // Comes before the lookup of known files: a followed file renamed to end in ".gz" is no longer
  // refreshed and so counts as removed.
  if (options_.skipCompressed && path.ends_with(".gz")) {
    core::log::Trace().Printf("Compressed, not followed '{}'", path);
    return;
  }
  std::optional<std::string> relative;
  size_t chosen = selectors_.size();
  for (size_t i = 0; i < selectors_.size(); i++) {
    if ((selectors & (Selectors{1} << i)) != 0 && Matches(selectors_[i], path, relative)) {
      chosen = i;
      break;
    }
  }
  if (chosen == selectors_.size()) {
    core::log::Trace().Printf("Not matched '{}'", path);
    return;
  }
  core::log::Trace().Printf("Matched '{}'", path);
  // A known file is recognised by its status; only a new one is opened.
  FileID id;
  if (S_ISREG(status.st_mode)) {
    auto [dev, ino] = getFileID(status);
    id = FileID{dev, ino, dir_hash};
  } else {
    // The status describes the link and not its target, so the id has to be looked up through the
    // path.
    core::Result<FileID> linked =
        options_.beneathRoot ? StatFileIDBeneath(clean_root_, path) : StatFileID(path);
    if (!linked.ok()) {
      OpenFailed(path, linked.error());
      return;
    }
    id = *linked;
  }
  Follow(path, id, chosen);
}

// Within one directory a renamed regular file keeps its id, so it is refreshed and not opened
// again. Moved to another directory, it has a different directory hash and is followed as a new
// file.
void walker::Follow(const std::string& path, FileID id, size_t chosen) {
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
      // An id has one entry in the map, so the entry already there is kept and the handle just
      // opened is closed.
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
  // The file enters the map only after the receiver has accepted it; after a refusal the next walk
  // finds it unknown and tries again.
  if (core::Error err = receiver_.onAdded(file, chosen); !err.ok()) {
    core::log::Warn().Printf("Failed to add file {} to monitoring. {}", path, err);
    (void)file->Close();  // the file is given up; the warning above says why
    return;
  }
  // Copied first because the right side of an assignment is evaluated before the left: file->Id
  // inside the brackets would read a pointer already moved from.
  const FileID followed = file->Id;
  watchedFiles_[followed] = watchedFile{std::move(file), true};
}

// Returns the candidates that may still select something in the directory, 0 meaning that it is
// not to be entered. Only globs are ruled out here, since a regular expression cannot be judged by
// a part of the path.
walker::Selectors walker::visitDirectory(const std::string& path, Selectors candidates) {
  const std::vector<std::string> components = PathComponents(path);
  const size_t n = components.size();
  Selectors entered = candidates;
  for (size_t i = 0; i < selectors_.size(); i++) {
    const compiledSelector& s = selectors_[i];
    const Selectors bit = Selectors{1} << i;
    if ((entered & bit) == 0 || s.glob_pattern.empty() || s.match) continue;
    // A glob selects nothing below a directory that one of its components does not match.
    if (s.glob_components.size() < n) {
      // Logged only when this is the last selector left, that is, when the directory is given up.
      if (entered == bit) core::log::Warn().Printf("skipping {} because of max depth {}", s.glob_pattern, n);
      entered &= ~bit;
      continue;
    }
    for (size_t c = root_components_; c < n; c++) {
      core::Result<bool> matched = core::filepath::Match(s.glob_components[c], components[c]);
      if (!matched.ok() || !*matched) {
        if (entered == bit) core::log::Debug().Printf("skipping because does not match");
        entered &= ~bit;
        break;
      }
    }
  }
  if (entered == 0) return 0;
  // Checked after the selectors, so a directory that none of them wants causes no depth warning. A
  // negative maximum counts as 0.
  if (static_cast<size_t>(std::max(options_.maxDepth, 0)) < n) {
    core::log::Warn().Printf("path {} over maximum depth {}", path, options_.maxDepth);
    return 0;
  }
  core::log::Trace().Printf("Not a file '{}'", path);
  return entered;
}

// Under "/var/log", "/var/log/a/b.log" gives "a/b.log" by skipping 9 characters, and the root
// itself gives ".". "/var/logs/x" gives nothing, because index 8 holds 's' and not a slash.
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

// Closes the files without telling the receiver. A failed close is only logged, so the others are
// still closed; with the map empty, a later Walk would treat every file as new.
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
