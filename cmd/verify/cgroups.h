// The cgroup walk of the Docker and Kubernetes checks: how many cgroups below a root a filter recognises.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/verify/files.h"
#include "core/regexp.h"

namespace fernwick::cmd::verify {

// Walks every directory below `root` (whose listing is `entries`), depth first in name order and without a
// depth limit, and counts those whose cgroup path ("/" and the path below root, such as
// /kubepods/burstable) the filter finds a match in; a matching directory is descended into as well.
// `matched` is called with each matching cgroup path. A directory that cannot be listed is logged at debug
// and passed over. An invalid filter matches nothing.
int CountCgroups(const std::string& root, const std::vector<DirEntry>& entries, const core::Regexp& filter,
                 const std::function<void(const std::string&)>& matched = nullptr);

}  // namespace fernwick::cmd::verify
