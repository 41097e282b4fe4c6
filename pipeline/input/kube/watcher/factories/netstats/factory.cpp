/*
 * Adapts the per-pod network walk of PodNetworkFactory to interface counters. The base class picks
 * the containers, routes their output and starts the pipelines; the class here supplies what
 * differs, namely the settings section to consult, the input to build and the names to report
 * under. NewFactory packs its arguments into one StatsSettings value and returns the result as the
 * watcher's general Factory type.
 */
#include "pipeline/input/kube/watcher/factories/netstats/factory.h"

#include "core/filepath/filepath.h"
#include "pipeline/input/kube/watcher/factories/pod_network_factory.h"
#include "pipeline/input/system/netstats/input.h"

namespace fernwick::pipeline::input::kube::watcher::factories::netstats {
namespace {

class Factory final : public PodNetworkFactory {
 public:
  // The braces fill PodNetworkKind by position: rate, pipeline kind, handler prefix. All three are
  // strings, so a swapped pair would still compile.
  Factory(pipeline::watcher::factories::StatsSettings settings, std::string procPath, core::Clock& clock)
      : PodNetworkFactory(std::move(settings), std::move(procPath),
                          {"kube_pod_net_stats_handlers_rate", "netstats", "kube_net_stats"}, clock) {}

  std::string_view Name() const override { return "pod_net_stats"; }

 private:
  const DefinitionStats& Section(const Definition& definition) const override { return definition.NetStats; }

  std::shared_ptr<Input> NewInput(const Definition&, EventAnnotations annotations, const EventFields& fields,
                                  const std::string& processDir) const override {
    // With processDir "/proc/42" the input reads "/proc/42/net/dev", which the kernel fills from
    // the network namespace of process 42.
    return *system::netstats::NewNetStatsInput(std::move(annotations), s_.interval, fields,
                                               core::filepath::Join(processDir, "net/dev"), "", clock_);
  }
};

}  // namespace

core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    std::string product, std::string procPath, PipelineBuilder pipelineBuilder, const EventFields& fields,
    EventAnnotations annotations, core::Duration interval, std::shared_ptr<output::Factory> outputFactory,
    core::Clock& clock) {
  pipeline::watcher::factories::StatsSettings s = pipeline::watcher::factories::NewStatsSettings(
      std::move(product), std::move(pipelineBuilder), fields, std::move(annotations), interval,
      std::move(outputFactory));
  return std::shared_ptr<pipeline::watcher::Factory>(
      std::make_shared<Factory>(std::move(s), std::move(procPath), clock));
}

}  // namespace fernwick::pipeline::input::kube::watcher::factories::netstats
