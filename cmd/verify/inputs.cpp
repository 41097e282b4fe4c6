// The sections of the host inputs: host log files, the folders of the statistics inputs, the folder the
// mount statistics report on.
#include <fmt/format.h>

#include "cmd/verify/report.h"
#include "core/filepath/filepath.h"
#include "core/filepath/glob.h"
#include "core/log/log.h"
#include "pipeline/input/system/files.h"

namespace fernwick::cmd::verify {
namespace {

// Deeper folders are not read: a tree of links or mounts could otherwise keep the walk going.
constexpr int kMaxMatchDepth = 10;

// The files below base whose path relative to base `match` finds a match in, whatever the input's
// Recursive says.
int CountMatches(const std::string& base, const std::string& relative, int depth, const core::Regexp& match) {
  // The base is depth 0, so ten levels are read, 0 to 9; files in a folder ten steps below the
  // base do not count.
  if (depth == kMaxMatchDepth) {
    core::log::Warn().Printf("do not go deep. level 10 {}/{}", base, relative);
    return 0;
  }
  const std::string folder = core::filepath::Join(base, relative);
  core::Result<std::vector<DirEntry>> entries = ReadDir(folder);
  if (!entries.ok()) {
    core::log::Debug().Printf("failed to read {}. {}", folder, entries.error());
    return 0;
  }
  int count = 0;
  for (const DirEntry& entry : *entries) {
    // Built without a leading slash: app, then app/a.log. A pattern anchored with ^ therefore
    // begins at the first name below the base.
    const std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
    // A folder's own name is not tried against the pattern. A symbolic link to a folder counts as
    // no directory in ReadDir, so it is not entered, and its name is tried like a file's.
    if (entry.dir) {
      count += CountMatches(base, path, depth + 1, match);
    } else if (match.MatchString(path)) {
      count++;
    }
  }
  return count;
}

}  // namespace

// Gives each configured input one result line; a failure continues with the next input, so one bad
// path does not hide the others.
void verifyReport::verifyInputFiles() {
  if (conf_.InputFiles.empty()) return;
  section("File Inputs");
  for (const auto& [name, files] : conf_.InputFiles) {
    const std::string check = fmt::format("input({})", name);
    core::Result<bool> dir = IsDir(files.Path);
    if (!dir.ok()) {
      failed(check);
      detail(fmt::format("cannot access {} (err = {})", files.Path, dir.error()));
      continue;
    }
    if (!*dir) {
      failed(check);
      detail(fmt::format("path {} is not a dir", files.Path));
      continue;
    }
    // Match wins over Glob: with both set, Glob is not looked at.
    if (files.Match) {
      if (CountMatches(files.Path, "", 0, *files.Match) == 0) {
        failed(check);
        detail("no matches");
        continue;
      }
    } else {
      // Without a Glob the folder path is itself the pattern, so /var/log is looked up as /var/log
      // and passes even with no files in it.
      core::Result<std::vector<std::string>> paths =
          core::filepath::Glob(files.Glob.empty() ? files.Path : core::filepath::Join(files.Path, files.Glob));
      if (!paths.ok()) {
        failed(check);
        detail(fmt::format("glob failed (err = {})", paths.error()));
        continue;
      }
      if (paths->empty()) {
        failed(check);
        detail("no matches");
        continue;
      }
    }
    ok(check);
    detail(fmt::format("path {}", files.Path));
  }
}

// Tests a folder in three steps: it can be looked up, it is a directory, and the sample file in it
// can be read. The last step catches an existing folder that is something else, such as an empty
// mount point.
void verifyReport::verifyPath(std::string_view check, const std::string& folder, std::string_view sample,
                              std::string_view kind) {
  core::Result<bool> dir = IsDir(folder);
  if (!dir.ok()) {
    failed(check);
    detail(fmt::format("err = {}", dir.error()));
    return;
  }
  if (!*dir) {
    failed(check);
    detail("not a dir");
    return;
  }
  std::string content;
  if (core::Error err = pipeline::input::system::ReadFile(core::filepath::Join(folder, sample), content);
      !err.ok()) {
    failed(check);
    detail(fmt::format("does not look like a {} path (err = {})", kind, err));
    return;
  }
  ok(check);
}

void verifyReport::verifyInputSystem() {
  const auto& stats = conf_.InputSystem;
  // An unset DisabledHost counts as disabled and leaves the section out of the report.
  if (!stats || !stats->DisabledHost || *stats->DisabledHost) return;
  section("System Input");
  // A cgroup v1 mount has cpu/cpu.stat; a v2 root, with no folder per controller, fails here.
  verifyPath("path cgroup", stats->PathCgroups, "cpu/cpu.stat", "cgroup");
  verifyPath("path proc", stats->PathProc, "stat", "proc");
}

void verifyReport::verifyNetworkPathProc() {
  if (!conf_.InputNetworkStats || conf_.InputNetworkStats->Disabled) return;
  section("Network stats Input");
  verifyPath("path proc", conf_.InputNetworkStats->PathProc, "stat", "proc");
}

void verifyReport::verifyNetworkSocketTablePathProc() {
  if (!conf_.InputNetworkSocketTable || conf_.InputNetworkSocketTable->Disabled) return;
  section("Network socket table Input");
  verifyPath("path proc", conf_.InputNetworkSocketTable->PathProc, "stat", "proc");
}

void verifyReport::verifyInputProc() {
  if (!conf_.InputProc || conf_.InputProc->Disabled) return;
  section("Proc Input");
  verifyPath("path proc", conf_.InputProc->PathProc, "stat", "proc");
}

// Picks the folder by environment: the docker root, or the volumes folder on kubernetes and
// openshift. Another environment, or a missing general section, leaves it empty, so a linux host
// with this input enabled gets a failed stats line.
void verifyReport::verifyInputMount() {
  if (!conf_.InputMount || conf_.InputMount->Disabled) return;
  section("Mount Input");
  std::string folder;
  const std::string& type = general_.Environment;
  if (type == "docker" && conf_.GeneralDocker) {
    folder = conf_.GeneralDocker->DockerRootFolder;
  } else if ((type == "kubernetes" || type == "openshift") && conf_.GeneralKubernetes) {
    folder = conf_.GeneralKubernetes->VolumesRootDir;
  }
  if (folder.empty()) {
    failed("stats");
    detail("runtime path is not set");
    return;
  }
  if (core::Result<bool> dir = IsDir(folder); !dir.ok()) {
    failed("stats");
    detail(fmt::format("err = {}", dir.error()));
    return;
  }
  ok("stats");
}

}  // namespace fernwick::cmd::verify
