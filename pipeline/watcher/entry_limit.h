// How many entries of one kind (scrape endpoints, application-log volumes) one workload may name in its
// annotations or labels. Each entry costs the daemon a reader of its own (a task, a client, open files),
// and whoever writes a pod or a container chooses how many it names: past the bound the rest are refused.
// Real workloads name a handful; the bound is far above that.
#pragma once

#include <cstddef>
#include <string_view>

namespace fernwick::pipeline::watcher {

inline constexpr size_t kMaxEntriesPerObject = 32;

// One warning that `object` ("pod web-1/shop") names `count` entries of `what` ("prometheus entries"), more
// than the bound, and that those from `first_left_out` on (by name) are not read.
void WarnEntriesLeftOut(std::string_view object, std::string_view what, size_t count,
                        std::string_view first_left_out);

}  // namespace fernwick::pipeline::watcher
