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
#include "pipeline/definition.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/watcher/factories/procstats/enrich_pipe.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher::factories::procstats {

// The routing of container processes that a container's settings leave unset.
struct ProcessDefaults {
  std::string output;
  std::string index;
  std::string source;
};

// One container's entry: a copy of `fields`, and the routing of `section` with `defaults` for an unset
// output, source and index; its processes' events are dropped when that output is "devnull" in any case.
std::shared_ptr<const MetadataValue> NewMetadataValue(const DefinitionStats& section,
                                                      const EventFields& fields,
                                                      const ProcessDefaults& defaults);

// The enrichment pipe over `metadata`; it drops what matches no container when the default output is
// "devnull" in any case.
std::shared_ptr<EnrichPipe> NewEnrichPipe(std::optional<core::Regexp> filter, const ProcessDefaults& defaults,
                                          std::shared_ptr<const MetadataMap> metadata);

struct FactoryAndPipe {
  std::shared_ptr<pipeline::watcher::Factory> factory;
  std::shared_ptr<EnrichPipe> pipe;  // drops what matches no container when the default output is "devnull"
};

// The two share one new map. `filter` restricts the cpuset paths that may be a container's. Never fails.
core::Result<FactoryAndPipe> NewFactory(std::optional<core::Regexp> filter, std::string defaultOutput,
                                        std::string defaultIndex, std::string defaultSource);

}  // namespace fernwick::pipeline::input::docker::watcher::factories::procstats
