/*
 * Turns a container object into a handler that keeps the container's addresses named in a shared
 * resolver and, when its settings allow one, runs a pipeline over the socket tables of its main
 * process. Create stores the addresses first and asks Plan for a pipeline afterwards; with or
 * without a plan the handler gets the same cleanup closure, and a failed start runs that closure
 * at once. The names therefore live as long as the handler, not as long as a pipeline.
 */
#include "pipeline/input/docker/watcher/factories/netsockettable/factory.h"

#include <fmt/format.h>

#include "core/filepath/filepath.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/input/docker/watcher/factories/stats_factory.h"
#include "pipeline/input/system/netsockettable/input.h"

namespace fernwick::pipeline::input::docker::watcher::factories::netsockettable {
namespace {

using client::ContainerInfo;
using pipeline::watcher::Handler;
using pipeline::watcher::factories::StatsPipelinePlan;
using system::netsockettable::IPResolver;

class Factory final : public StatsFactory {
 public:
  Factory(PipelineBuilder pipelineBuilder, std::string procPath, const EventFields& fields,
          EventAnnotations annotations, core::Duration interval, bool group, std::shared_ptr<IPResolver> resolver,
          std::shared_ptr<output::Factory> outputFactory, core::Clock& clock)
      : StatsFactory(std::move(pipelineBuilder), fields, std::move(annotations), interval, std::move(outputFactory),
                     clock, "docker_container_net_socket_table_handlers_rate"),
        procPath_(std::move(procPath)),
        group_(group),
        resolver_(std::move(resolver)) {}

  std::string_view Name() const override { return "container_net_socket_table"; }

  core::Result<std::unique_ptr<Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    // A dynamic_cast of a null pointer gives null, so a null object and an object of another type
    // end in the same error.
    const auto* info = dynamic_cast<const ContainerInfo*>(object.get());
    if (info == nullptr) return core::Error("invalid type");
    // A null handler in an ok result means the container is skipped, which is not an error. This
    // return comes before the first Store, so there is nothing to take back.
    if (!IsRunning(*info) || !HasOwnNetwork(*info, "net socket table")) return std::unique_ptr<Handler>();

    const std::string name = fmt::format("container: {} ({})", info->Name, info->ID.substr(0, 12));
    for (const std::string& ip : info->IP) resolver_->Store(ip, name);
    // Entries are keyed by address: a newer container that stored the same one loses it here too.
    auto forget = [resolver = resolver_, ips = info->IP] {
      for (const std::string& ip : ips) resolver->Delete(ip);
    };
    std::string handler_name = fmt::format("docker_container_netsockettable({})", info->ID);

    const DefinitionNetTable& section = info->GetConfiguration().NetTable;
    std::optional<StatsPipelinePlan> plan = Plan(*info, section);
    if (!plan) return pipeline::watcher::HandlerFrom(std::move(handler_name), {}, std::move(forget));
    // With "/proc" and process 42 this is "/proc/42/net", the view of the network namespace that
    // process lives in.
    const std::string path = core::filepath::Join(procPath_, fmt::format("{}/net", info->Pid));
    // A grouping set by the container wins over group_, also when it is an explicit false.
    std::shared_ptr<Input> input = *system::netsockettable::NewNetSocketTableInput(
        std::move(plan->annotations), s_.interval, Fields(*info), path, resolver_,
        section.Group.value_or(group_), clock_);
    // The closure is copied into Start, not moved as in the return above, because the failure
    // branch below still needs it.
    core::Result<std::unique_ptr<Handler>> handler =
        Start(std::move(plan->builder), std::move(input), "container-net-socket-table-" + info->ID,
              std::move(handler_name), forget);
    // Without a handler nothing would ever take the addresses back.
    if (!handler.ok()) forget();
    return handler;
  }

 private:
  const std::string procPath_;
  const bool group_;
  const std::shared_ptr<IPResolver> resolver_;
};

}  // namespace

core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    PipelineBuilder pipelineBuilder, std::string procPath, const EventFields& fields, EventAnnotations annotations,
    core::Duration interval, std::shared_ptr<IPResolver> resolver, std::shared_ptr<output::Factory> outputFactory,
    bool group, core::Clock& clock) {
  return std::shared_ptr<pipeline::watcher::Factory>(
      std::make_shared<Factory>(std::move(pipelineBuilder), std::move(procPath), fields, std::move(annotations),
                                interval, group, std::move(resolver), std::move(outputFactory), clock));
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::netsockettable
