// The process-statistics factory of the Docker container watcher and its enrichment pipe. For each running
// container the factory stores, under the container's id, the container's fields and the routing of its
// processes' events: the container's proc stats settings, with the configured defaults for an unset output,
// source and index. The pipe, which the process-statistics pipeline runs, applies them (enrich_pipe.h).
// Live handlers are recorded in the rate docker_container_stats_handlers_rate, which the cgroup statistics
// factory records into as well.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/regexp.h"
#include "core/result.h"
#include "pipeline/input/docker/watcher/factories/procstats/enrich_pipe.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher::factories::procstats {

struct FactoryAndPipe {
  std::shared_ptr<pipeline::watcher::Factory> factory;
  std::shared_ptr<EnrichPipe> pipe;  // drops what matches no container when the default output is "devnull"
};

// The two share one new map. `filter` restricts the cpuset paths that may be a container's. Never fails.
core::Result<FactoryAndPipe> NewFactory(std::optional<core::Regexp> filter, std::string defaultOutput,
                                        std::string defaultIndex, std::string defaultSource);

}  // namespace fernwick::pipeline::input::docker::watcher::factories::procstats
