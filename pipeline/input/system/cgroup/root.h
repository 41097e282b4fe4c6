// Root: the mounted cgroup (version 1) file system of the host, which finds the control group of a
// container or pod by its id and returns a collector for it.
//
// A group is named by its path relative to a hierarchy directory ("/docker/<id>",
// "/kubepods/burstable/pod<uid>"); the same path holds in every controller's hierarchy. Lookups walk the
// "cpu" hierarchy (or "cpu,cpuacct" where that is how the host mounts it):
//
//   - A directory name matches an id when it contains the id, or the id with every "-" written "_" (pod
//     UIDs appear in either form). An empty id matches nothing.
//   - A filter, when given, must match somewhere in a directory's relative path for the directory to be
//     recorded or chosen.
//   - Every directory's children are examined before any of them is descended into, and the descent is
//     depth-first in name order: a match one level below a directory wins over deeper matches below it,
//     and a match inside an earlier sibling's subtree wins over a shallower one in a later sibling's.
//
// The directories a walk passes (those the filter lets through, up to the result) are cached, so that the
// lookup of a sibling container or pod is a scan of that list; a lookup the cache cannot answer empties it
// and walks again. The cache scan applies no filter: its entries passed the filter of the walk that
// recorded them. Lookups are serialized by one lock, held for the whole walk.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/regexp.h"
#include "core/result.h"
#include "pipeline/input/system/cgroup/collector.h"
#include "pipeline/input/system/system_info.h"

namespace fernwick::pipeline::input::system::cgroup {

class Root {
 public:
  virtual ~Root() = default;
  // The mount point.
  virtual const std::string& GetPath() const = 0;
  // A new collector for the group of `id` (the caller owns it). The id "/" without a filter is the root
  // group, found without a walk. Errors: the listing failure of the hierarchy directory, or "EOF" (kind
  // kNotFound) when no directory matches, which callers treat as a group that does not exist yet.
  virtual core::Result<std::unique_ptr<CgroupCollector>> Resolve(
      std::string_view id, const std::optional<core::Regexp>& filter) = 0;
};

// A root over the file system mounted at `cgroupFS` (such as /sys/fs/cgroup), whose collectors read the
// host through `systemInfo`.
std::shared_ptr<Root> NewRoot(std::shared_ptr<const Info> systemInfo, std::string cgroupFS,
                              core::Clock& clock = core::SystemClock());

// The error of a lookup that found nothing.
bool IsNotFound(const core::Error& err);

// What a host whose cgroup file system is the unified hierarchy alone does without.
inline constexpr std::string_view kCgroupV2Only =
    "cgroup statistics need cgroup v1 controllers; this host has cgroup v2 only";

// Whether the file system at `cgroupFS` is the unified hierarchy (cgroup v2) alone: its root holds
// "cgroup.controllers", which neither a v1 controller's mount nor the tmpfs of a host that mounts both
// versions has. No v1 controller that the collectors read is then there, so no cgroup is ever found.
bool IsCgroupV2Only(const std::string& cgroupFS);

}  // namespace fernwick::pipeline::input::system::cgroup
