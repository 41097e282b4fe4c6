// The process-statistics factory of the pod watcher ("procstats") and its enrichment pipe. The host's one
// process-statistics pipeline sees the processes of every container; for each running pod this factory
// stores, under each container's id, the container's fields and the routing of its processes' events (its
// proc stats settings, with the configured defaults for an unset output, source and index), and the pipe
// applies them to the processes whose cpuset path names the container. It builds no pipeline of its own.
//
// A pod's handler holds its containers' entries until it closes; a container whose process statistics are
// disabled stores none. Live handlers are recorded in the rate kube_proc_stats_handlers_rate.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/regexp.h"
#include "core/result.h"
#include "pipeline/input/docker/watcher/factories/procstats/factory.h"

namespace fernwick::pipeline::input::kube::watcher::factories::procstats {

using docker::watcher::factories::procstats::FactoryAndPipe;

// The factory and its pipe share one new map. `containersFilter` restricts the cpuset paths that may be a
// container's; the pipe drops what matches no container when `defaultOutput` is "devnull". Never fails.
core::Result<FactoryAndPipe> NewFactory(std::optional<core::Regexp> containersFilter,
                                        std::string defaultOutput, std::string defaultIndex,
                                        std::string defaultSource);

}  // namespace fernwick::pipeline::input::kube::watcher::factories::procstats
