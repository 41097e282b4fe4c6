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
//
// One walk may select files in several ways (a glob, an expression, recursive or not), each told apart by
// its index: a file goes to the first way that selects it, and keeps it while any way still selects it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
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
  // The receiver starts following `file`, which the selector of index `selector` chose (WalkerOptions); on
  // failure the walker closes it and tries again next walk.
  virtual core::Error onAdded(const std::shared_ptr<File>& file, size_t selector) = 0;
  // The receiver stops following `file` and closes it once done with it; on failure the walker keeps it.
  virtual core::Error onRemoved(const std::shared_ptr<File>& file) = 0;
};

// Which files below a root a walk follows. A glob or expression with a slash walks the tree even when not
// asked to be recursive; otherwise only the root's own files are selected.
struct FileSelector {
  std::string glob;                   // empty: none
  std::optional<core::Regexp> match;  // when present, glob is not used
  bool recursive = false;
};

struct WalkerOptions {
  std::string root;
  // The first selector (index 0).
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
  // The selectors after the first, indexes 1, 2, ... (at most kMaxSelectors in all).
  std::vector<FileSelector> moreSelectors;
};

inline constexpr size_t kMaxSelectors = 64;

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
  // A set of selectors, by index: bit i is the selector of index i.
  using Selectors = uint64_t;
  struct compiledSelector {
    std::string glob_pattern;                  // root joined with the glob; empty: none
    std::vector<std::string> glob_components;  // of glob_pattern
    std::optional<core::Regexp> match;
    bool recursive = false;  // selects files below the root's own
  };
  struct watchedFile {
    std::shared_ptr<File> file;
    bool refreshed = false;
  };

  core::Error WalkRecursive();
  core::Error WalkOneLevel();
  // A file, or anything but a directory, in a directory whose files `selectors` may select.
  void visit(const std::string& path, const struct stat* status, const core::Error& failure,
             uint64_t dir_hash, Selectors selectors);
  void visitFile(const std::string& path, const struct stat& status, uint64_t dir_hash, Selectors selectors);
  // Those of `candidates` that may select files in the directory (every selector at the root, the recursive
  // ones below it); none: the walk does not enter it.
  Selectors visitDirectory(const std::string& path, Selectors candidates);
  bool Matches(const compiledSelector& s, const std::string& path, std::optional<std::string>& relative);
  void Follow(const std::string& path, FileID id, size_t chosen);
  // Notes a path whose listing or status failed; files below it are kept unless it is gone.
  void Unlisted(const std::string& path, const core::Error& failure);
  bool BelowUnlisted(const std::string& path) const;
  // Warns about a file that cannot be opened on the first walk that meets the failure; debug afterwards.
  void OpenFailed(const std::string& path, const core::Error& failure);

  const WalkerOptions options_;
  const std::string clean_root_;
  std::vector<compiledSelector> selectors_;
  Selectors all_ = 0;        // every selector
  Selectors recursive_ = 0;  // those that select below the root's own files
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
