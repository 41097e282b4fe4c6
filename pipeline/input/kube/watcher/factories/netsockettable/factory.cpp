/*
 * Supplies what is particular to socket tables to the shared pod network factory: the names, the
 * part of a container's settings to consult and the input to build. The base class calls the
 * private overrides for these, and it also holds the settings and clock that NewInput reads. Every
 * input made by one factory shares its address resolver.
 */
#include "pipeline/input/kube/watcher/factories/netsockettable/factory.h"

#include "core/filepath/filepath.h"
#include "pipeline/input/kube/watcher/factories/pod_network_factory.h"
#include "pipeline/input/system/netsockettable/input.h"

namespace fernwick::pipeline::input::kube::watcher::factories::netsockettable {
namespace {

using system::netsockettable::IPResolver;

class Factory final : public PodNetworkFactory {
 public:
  Factory(pipeline::watcher::factories::StatsSettings settings, std::string procPath,
          std::shared_ptr<IPResolver> resolver, bool group, core::Clock& clock)
      : PodNetworkFactory(
            std::move(settings), std::move(procPath),
            {"kube_pod_net_socket_table_handlers_rate", "net-socket-table", "kube_netsockettable"}, clock),
        resolver_(std::move(resolver)),
        group_(group) {}

  std::string_view Name() const override { return "pod_net_socket_table"; }

 private:
  // Returns a reference into the definition, so it is valid only as long as the definition is.
  const DefinitionStats& Section(const Definition& definition) const override { return definition.NetTable; }

  // For a process directory /proc/42 the input reads /proc/42/net, where Linux shows the network
  // namespace of process 42 and not that of the reader.
  std::shared_ptr<Input> NewInput(const Definition& definition, EventAnnotations annotations,
                                  const EventFields& fields, const std::string& processDir) const override {
    return *system::netsockettable::NewNetSocketTableInput(
        std::move(annotations), s_.interval, fields, core::filepath::Join(processDir, "net"), resolver_,
        definition.NetTable.Group.value_or(group_), clock_);
  }

  const std::shared_ptr<IPResolver> resolver_;
  // Used only when a container leaves grouping unset; an explicit false there wins over a true
  // here.
  const bool group_;
};

}  // namespace

// Packs the common arguments into the settings the base class takes and passes the resolver and
// grouping on separately, as they concern only this factory.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    std::string product, std::string procPath, PipelineBuilder pipelineBuilder, const EventFields& fields,
    EventAnnotations annotations, core::Duration interval, std::shared_ptr<IPResolver> resolver,
    std::shared_ptr<output::Factory> outputFactory, bool group, core::Clock& clock) {
  pipeline::watcher::factories::StatsSettings s = pipeline::watcher::factories::NewStatsSettings(
      std::move(product), std::move(pipelineBuilder), fields, std::move(annotations), interval,
      std::move(outputFactory));
  return std::shared_ptr<pipeline::watcher::Factory>(
      std::make_shared<Factory>(std::move(s), std::move(procPath), std::move(resolver), group, clock));
}

}  // namespace fernwick::pipeline::input::kube::watcher::factories::netsockettable
