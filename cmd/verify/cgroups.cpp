/*
 * Counts cgroups by a recursive walk that takes two paths down together: the real folder, which is
 * listed, and the cgroup path, which the filter is tried on. The caller lists the root itself, so
 * an unreadable root is its to report; Walk lists the levels below.
 */
#include "cmd/verify/cgroups.h"

#include "core/filepath/filepath.h"
#include "core/log/log.h"

namespace fernwick::cmd::verify {
namespace {

int Walk(const std::string& dir, const std::string& cgroup, const std::vector<DirEntry>& entries,
         const core::Regexp& filter, const std::function<void(const std::string&)>& matched) {
  int count = 0;
  for (const DirEntry& entry : entries) {
    // ReadDir counts a symbolic link as no directory, so links cannot send the walk round in a
    // loop.
    if (!entry.dir) continue;
    const std::string path = core::filepath::Join(cgroup, entry.name);
    if (filter.MatchString(path)) {
      count++;
      if (matched) matched(path);
    }
    const std::string child = dir + "/" + entry.name;
    core::Result<std::vector<DirEntry>> children = ReadDir(child);
    if (!children.ok()) {
      core::log::Debug().Printf("failed to read {}. {}", entry.name, children.error());
      continue;
    }
    count += Walk(child, path, *children, filter, matched);
  }
  return count;
}

}  // namespace

int CountCgroups(const std::string& root, const std::vector<DirEntry>& entries, const core::Regexp& filter,
                 const std::function<void(const std::string&)>& matched) {
  if (!filter.valid()) return 0;
  return Walk(root, "/", entries, filter, matched);
}

}  // namespace fernwick::cmd::verify
