/*
 * Turns a pod into a handler that owns its running network statistics pipelines. Create turns away
 * objects that are not pods, then stopped pods and pods on the host network, and walks the
 * containers of the rest, asking the subclass through Section and NewInput for what depends on the
 * kind of statistics. A wrong object type is an error, while a pod that yields no pipeline gives a
 * null handler without one, so callers must check for both.
 */
#include "pipeline/input/kube/watcher/factories/pod_network_factory.h"

#include <fmt/format.h>

#include <vector>

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "pipeline/input/kube/client/pod_info.h"

namespace fernwick::pipeline::input::kube::watcher::factories {

using pipeline::watcher::factories::DefaultStatsSource;
using pipeline::watcher::factories::StartStatsPipeline;
using pipeline::watcher::factories::StatsPipelinePlan;

// live_ takes its rate from kind_, because the parameter has been moved from by then; kind_ must
// therefore stay declared before live_.
PodNetworkFactory::PodNetworkFactory(pipeline::watcher::factories::StatsSettings settings,
                                     std::string procPath, PodNetworkKind kind, core::Clock& clock)
    : s_(std::move(settings)),
      procPath_(std::move(procPath)),
      kind_(std::move(kind)),
      clock_(clock),
      live_(kind_.rate) {}

core::Result<std::unique_ptr<pipeline::watcher::Handler>> PodNetworkFactory::Create(
    const pipeline::watcher::ObjectPtr& object) {
  const auto* pod = dynamic_cast<const client::PodInfo*>(object.get());
  if (pod == nullptr) return core::Error("invalid type");
  if (pod->IsStopped()) {
    core::log::Debug().Printf("no stats for stopped pod {}", pod->ID);
    return std::unique_ptr<pipeline::watcher::Handler>();
  }
  // Processes of such a pod see the node's interfaces and sockets, so the figures would not be the
  // pod's own.
  if (pod->HostNetwork) {
    core::log::Debug().Printf("ignoring pod on host network {}", pod->ID);
    return std::unique_ptr<pipeline::watcher::Handler>();
  }
  // Built once per pod, so the pipelines of its containers share this name.
  const std::string name = fmt::format("{}-container-{}-{}", s_.product, kind_.pipelineKind, pod->ID);
  std::vector<std::shared_ptr<StreamCloser>> pipelines;
  for (const auto& [id, container] : pod->Containers) {
    if (container.Pid == 0) {
      core::log::Debug().Printf("cannot collect network stats for container with pid 0. {}", container.ID);
      continue;
    }
    const Definition& definition = pod->GetContainerConfiguration(container.Name);
    const DefinitionStats& section = Section(definition);
    if (section.Disabled.value_or(false)) {
      core::log::Debug().Printf("disabled for {} - {}", pod->ID, container.Name);
      continue;
    }
    std::optional<StatsPipelinePlan> plan =
        s_.Route(section, DefaultStatsSource(s_.product, "container", container.ID));
    if (!plan) continue;
    // A fresh copy for this container: the base fields are shared by later containers and pods and
    // must not pick up this one's.
    EventFields fields = s_.fields.Clone();
    if (container.Fields) fields.Merge(*container.Fields);
    std::shared_ptr<Input> input = NewInput(definition, std::move(plan->annotations), fields,
                                            core::filepath::Join(procPath_, std::to_string(container.Pid)));
    core::Result<std::shared_ptr<StreamCloser>> pipeline =
        StartStatsPipeline(std::move(plan->builder), std::move(input), name, clock_);
    if (!pipeline.ok()) {
      core::log::Warn().Printf("{}", pipeline.error());
      continue;
    }
    pipelines.push_back(std::move(*pipeline));
  }
  // Reached when the containers were skipped, discarded or failed to start; a handler with nothing
  // to close would serve no one.
  if (pipelines.empty()) return std::unique_ptr<pipeline::watcher::Handler>();
  return live_.Start(fmt::format("{}({})", kind_.handlerPrefix, pod->ID), std::move(pipelines));
}

}  // namespace fernwick::pipeline::input::kube::watcher::factories
