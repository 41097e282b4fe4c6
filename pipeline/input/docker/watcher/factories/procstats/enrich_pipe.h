// The enrichment pipe of the process-statistics pipeline: a process whose cpuset cgroup path names a
// container of the metadata map gets that container's fields and annotations, or is dropped when the
// container's process statistics go to the discard output.
//
// The container is found by walking the cpuset path from its last element up: the first element that holds
// a 64-character id (also inside a longer name, such as docker-<id>.scope) registered in the map wins; the
// walk stops once the path is shorter than an id. Paths shorter than an id (the host's "/") are decided
// without a lookup.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/regexp.h"
#include "pipeline/input/docker/watcher/factories/procstats/metadata.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::docker::watcher::factories::procstats {

class EnrichPipe final : public Pipe {
 public:
  // `IsDevNull`: drop every event that matches no container. `Filter`, when present, must match somewhere in
  // a cpuset path before a container is looked for.
  EnrichPipe(bool isDevNull, std::shared_ptr<const MetadataMap> metadata, std::optional<core::Regexp> filter)
      : IsDevNull(isDevNull), Metadata(std::move(metadata)), Filter(std::move(filter)) {}

  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Error();
  }
  std::string_view Name() const override { return "enrich"; }
  core::Result<EventPtr> Next(const Context& ctx, Source& source) override;

  // The entry the cpuset path of a process belongs to, or none.
  std::shared_ptr<const MetadataValue> FindContainer(std::string_view cpuset) const;

  const bool IsDevNull;
  const std::shared_ptr<const MetadataMap> Metadata;
  const std::optional<core::Regexp> Filter;
};

}  // namespace fernwick::pipeline::input::docker::watcher::factories::procstats
