// The walker: one pass over a root directory that finds the files to follow and tells its receiver which
// files appeared and which are gone.
//
// A file is followed by identity (FileID), so a file renamed within its directory stays the same followed
// file. Matching: with a regular expression, anywhere in the path relative to the root; else with a glob,
// the whole path against root/glob by shell pattern rules; else every file. Only regular files are followed
// (also behind symbolic links, which are not descended into); directories are descended into unless the
// glob's components or the maximum depth rule them out. A followed file keeps one open handle, the one its
// reader uses; a file seen again is recognised by its status alone.
//
// A directory that cannot be listed for any reason but its absence (no permission, no descriptor left, an
// I/O error) keeps the followed files below it: they are let go only once the directory is known to be
// gone. A file that cannot be opened is warned about once, with the reason, until it opens or leaves.
// WalkerOptions can also confine the files to the root and leave compressed files alone.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/regexp.h"
#include "pipeline/input/file/file.h"

namespace fernwick::pipeline::input::file::dir {

// What the walker reports to, in this order: files that appeared and files that are gone.
class watcherReceiver {
 public:
  virtual ~watcherReceiver() = default;
  // The receiver starts following `file`; on failure the walker closes it and tries again next walk.
  virtual core::Error onAdded(const std::shared_ptr<File>& file) = 0;
  // The receiver stops following `file` and closes it once done with it; on failure the walker keeps it.
  virtual core::Error onRemoved(const std::shared_ptr<File>& file) = 0;
};

struct WalkerOptions {
  std::string root;
  std::string glob;                   // empty: none
  std::optional<core::Regexp> match;  // when present, glob is not used
  bool recursive = false;
  bool hardlinks = false;
  std::string hardlinksPath;
  int maxDepth = 16;
  // For trees that others write (container volumes): a file is opened only when its path resolves below
  // root without leaving it, symbolic links included, so a link that points out of root is never read.
  bool beneathRoot = false;
  // Names ending in ".gz" (compressed rotations) are never followed: their bytes are not lines of text.
  bool skipCompressed = false;
};

class walker {
 public:
  walker(WalkerOptions options, watcherReceiver& receiver);
  walker(const walker&) = delete;
  walker& operator=(const walker&) = delete;

  // One pass: adds new files, refreshes known ones and removes those not found. Fails only when a
  // one-level walk cannot list the root (its followed files are then removed only when the root is gone).
  core::Error Walk();
  // Closes every followed file's handle and forgets them.
  void CloseAll();

  size_t watched() const { return watchedFiles_.size(); }

 private:
  enum class Visit { kContinue, kSkip };
  struct watchedFile {
    std::shared_ptr<File> file;
    bool refreshed = false;
  };

  bool Recursive() const;
  core::Error WalkRecursive();
  core::Error WalkOneLevel();
  Visit visit(const std::string& path, const struct stat* status, const core::Error& failure,
              uint64_t dir_hash);
  Visit visitFile(const std::string& path, const struct stat& status, uint64_t dir_hash);
  Visit visitDirectory(const std::string& path);
  bool Matches(const std::string& path);
  void Follow(const std::string& path, FileID id);
  // Notes a path whose listing or status failed; files below it are kept unless it is gone.
  void Unlisted(const std::string& path, const core::Error& failure);
  bool BelowUnlisted(const std::string& path) const;
  // Warns about a file that cannot be opened on the first walk that meets the failure; debug afterwards.
  void OpenFailed(const std::string& path, const core::Error& failure);

  const WalkerOptions options_;
  const std::string clean_root_;
  const std::string glob_pattern_;            // root joined with the glob
  std::vector<std::string> glob_components_;  // of glob_pattern_
  size_t root_components_ = 0;
  watcherReceiver& receiver_;
  std::unordered_map<FileID, watchedFile, FileIDHash> watchedFiles_;
  std::vector<std::string> unlisted_;                       // this walk's
  std::unordered_set<std::string> failed_, failed_before_;  // paths that did not open: this walk, the last
};

// The components of a path from its start, the root "/" not counted ("/var/log/x" has 3).
std::vector<std::string> PathComponents(std::string_view path);

// `path` relative to `root` (both cleaned first): "." for the root itself, nothing when `path` is not below
// `root`.
std::optional<std::string> RelativePath(std::string_view root, std::string_view path);

}  // namespace fernwick::pipeline::input::file::dir
