/*
 * Connects running pods to the process-statistics enrichment through one shared metadata map.
 * NewFactory creates the map and gives it to both the pipe and the factory; Create then writes an
 * entry per enabled container, and the pipe looks entries up as process events pass. The returned
 * handler carries the ids of those entries, so closing it ends the pod's enrichment.
 */
#include "pipeline/input/kube/watcher/factories/procstats/factory.h"

#include <vector>

#include "core/log/log.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/watcher/live_handlers.h"

namespace fernwick::pipeline::input::kube::watcher::factories::procstats {
namespace {

namespace dockerprocstats = docker::watcher::factories::procstats;
using client::PodInfo;

class Factory final : public pipeline::watcher::Factory {
 public:
  Factory(std::shared_ptr<dockerprocstats::MetadataMap> metadata, dockerprocstats::ProcessDefaults defaults)
      : metadata_(std::move(metadata)), defaults_(std::move(defaults)) {}

  std::string_view Name() const override { return "procstats"; }

  core::Result<std::unique_ptr<pipeline::watcher::Handler>> Create(
      const pipeline::watcher::ObjectPtr& object) override {
    // The cast gives null both for a null object and for one of another type, so both end in the
    // same error.
    const auto* pod = dynamic_cast<const PodInfo*>(object.get());
    if (pod == nullptr) return core::Error("invalid type");
    if (pod->IsStopped()) {
      core::log::Debug().Printf("no stats for stopped pod {}", pod->ID);
      // A null handler inside a successful result: a stopped pod is skipped, not reported as a
      // failure.
      return std::unique_ptr<pipeline::watcher::Handler>();
    }
    static const EventFields kNoFields;
    std::vector<std::string> ids;
    for (const auto& [id, container] : pod->Containers) {
      const DefinitionStats& section = pod->GetContainerConfiguration(container.Name).ProcStats;
      // An unset flag counts as enabled.
      if (section.Disabled.value_or(false)) {
        core::log::Debug().Printf("disabled for {} - {}", pod->ID, container.Name);
        continue;
      }
      metadata_->Add(container.ID,
                     dockerprocstats::NewMetadataValue(
                         section, container.StatFields ? *container.StatFields : kNoFields, defaults_));
      // Holds just the ids stored above: with containers a, b and c, and c disabled, the handler
      // gets a and b.
      ids.push_back(container.ID);
    }
    // A running pod always gets its handler, also with no entry, so that the count follows the pods.
    return std::unique_ptr<pipeline::watcher::Handler>(
        std::make_unique<dockerprocstats::Handler>(std::move(ids), metadata_, live_.Up()));
  }

 private:
  const std::shared_ptr<dockerprocstats::MetadataMap> metadata_;
  const dockerprocstats::ProcessDefaults defaults_;
  const pipeline::watcher::LiveHandlers live_{"kube_proc_stats_handlers_rate"};
};

}  // namespace

core::Result<FactoryAndPipe> NewFactory(std::optional<core::Regexp> containersFilter,
                                        std::string defaultOutput, std::string defaultIndex,
                                        std::string defaultSource) {
  auto metadata = std::make_shared<dockerprocstats::MetadataMap>();
  dockerprocstats::ProcessDefaults defaults{std::move(defaultOutput), std::move(defaultIndex),
                                            std::move(defaultSource)};
  FactoryAndPipe out;
  // The pipe must be built first: it copies the map pointer and the defaults, which the next line
  // moves from.
  out.pipe = dockerprocstats::NewEnrichPipe(std::move(containersFilter), defaults, metadata);
  out.factory = std::make_shared<Factory>(std::move(metadata), std::move(defaults));
  return out;
}

}  // namespace fernwick::pipeline::input::kube::watcher::factories::procstats
