/*
 * Turns a pod record into one handler that owns a log reader for each container it can serve.
 * Create walks the containers, sends each by its runtime to the Docker factory or to the CRI-O
 * road built here, and gathers what comes back; a container that fails or needs nothing is left
 * out without stopping the rest. The gathered closers go to live_, which makes the pod's handler.
 * Settings, cloned fields, clock, counters and the record of removed logs belong to the factory
 * and are shared by its Create calls.
 */
#include "pipeline/input/kube/watcher/factories/containerlogs/factory.h"

#include <vector>

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/input/kube/client/http/rest_path.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/pipes/crio_parser/crio_parser.h"
#include "pipeline/watcher/factories/containerlogs/log_files.h"
#include "pipeline/watcher/factories/containerlogs/log_pipeline.h"
#include "pipeline/watcher/live_handlers.h"

namespace fernwick::pipeline::input::kube::watcher::factories::containerlogs {
namespace {

namespace chain = pipeline::watcher::factories::containerlogs;
using client::PodInfo;
using pipeline::watcher::Handler;

class Factory final : public pipeline::watcher::Factory {
 public:
  // fields_ is cloned from s_, so s_ must stay declared before it: members are initialised in
  // declaration order, whatever the order of this list. The clock is kept by reference and by
  // address, so it must outlive the factory.
  Factory(FactorySettings settings, core::Clock& clock)
      : s_(std::move(settings)),
        fields_(s_.fields.Clone()),
        clock_(clock),
        live_("kube_container_logs_handlers_rate"),
        crioUsed_(core::metrics::GetCounter("kube_crio_used")),
        removed_("kube_container_logs_removed_before_read_counter") {
    s_.Pipeline.Clock = &clock_;
  }

  std::string_view Name() const override { return "container_logs"; }

  // An error means that the object is no PodInfo; trouble with a single container is logged and
  // passed over. A null handler without an error means that no container needs one.
  core::Result<std::unique_ptr<Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    const auto* pod = dynamic_cast<const PodInfo*>(object.get());
    // A null object casts to null as well, so it ends in the same error.
    if (pod == nullptr) return core::Error("invalid type");
    core::log::Debug().Printf("need watcher for pod {}", pod->ID);
    std::vector<std::shared_ptr<StreamCloser>> closers;
    for (const auto& [id, container] : pod->Containers) {
      core::Result<std::shared_ptr<StreamCloser>> closer = nullptr;
      if (container.Runtime == "cri-o") {
        // Counted at each Create, before it is known whether the container's logs are disabled or
        // its watcher fails.
        crioUsed_->Add(1);
        closer = createCriOLogsWatcher(*pod, container);
      } else if (container.Runtime == "docker") {
        closer = createDockerLogsWatcher(*pod, container);
      } else {
        core::log::Warn().Printf("unsupported container runtime {}, container {}", container.Runtime, container.ID);
        continue;
      }
      if (!closer.ok()) {
        core::log::Warn().Printf("failed to create watcher for container ID {}", container.ID);
        continue;
      }
      // Null without an error means there is nothing to read, as with disabled logs, so it is
      // passed over with no warning.
      if (*closer) closers.push_back(std::move(*closer));
    }
    if (closers.empty()) return std::unique_ptr<Handler>();
    return live_.Start(fmt::format("kube_container_logs({})", pod->ID), std::move(closers));
  }

 private:
  core::Result<std::shared_ptr<StreamCloser>> createDockerLogsWatcher(const PodInfo& pod,
                                                                      const client::ContainerInfo& container) {
    auto record = std::make_shared<docker::client::ContainerInfo>();
    record->ID = container.ID;
    record->Path = container.Path;
    // The clone gives the Docker record fields of its own instead of sharing the pod's.
    if (container.Fields) record->Fields = container.Fields->Clone();
    record->AnnotationsSubdomain = pod.AnnotationsSubdomain;
    // The pod's annotations, never the container's labels, say how its logs are read.
    record->SetDefinition(pod.GetContainerConfiguration(container.Name));
    core::Result<std::unique_ptr<Handler>> handler =
        s_.dockerFactory->Create(std::shared_ptr<const pipeline::watcher::ObservedObject>(std::move(record)));
    if (!handler.ok()) return handler.error();
    if (*handler == nullptr) return std::shared_ptr<StreamCloser>();
    return std::shared_ptr<StreamCloser>(std::move(*handler));
  }

  core::Result<std::shared_ptr<StreamCloser>> createCriOLogsWatcher(const PodInfo& pod,
                                                                    const client::ContainerInfo& container) {
    core::log::Debug().Printf("need watcher pod ID = {}, container ID = {}", pod.ID, container.ID);
    // GetID and not ID: the directory of a mirror pod carries the config hash, while ID still
    // holds the uid.
    const std::string& key = pod.GetID();
    // Every part comes from the pod's record and becomes one directory name.
    for (std::string_view part : {std::string_view(pod.Namespace), std::string_view(pod.Name),
                                  std::string_view(key), std::string_view(container.Name)}) {
      FW_RETURN_IF_ERROR(client::http::CheckName(part));
    }
    // Namespace shop, pod web-1, key uid-1 and container app give shop_web-1_uid-1/app under the
    // root. The parts must be checked before they are joined, since a slash or .. inside one would
    // change which directory the path means.
    std::string dir = core::filepath::Join(
        s_.root, pod.Namespace + "_" + pod.Name + "_" + key + "/" + container.Name);
    if (!chain::Exists(dir)) {
      core::log::Debug().Printf("switching to the path for <1.14");
      dir = core::filepath::Join(s_.root, key + "/" + container.Name);
    }

    const Definition& definition = pod.GetContainerConfiguration(container.Name);
    // An unset value counts as enabled. Null is returned rather than an error so that Create does
    // not warn about a deliberate setting.
    if (definition.Logs.Disabled.value_or(false)) {
      core::log::Debug().Printf("disabled for {} - {}", container.ID, container.Name);
      return std::shared_ptr<StreamCloser>();
    }
    // A container without fields borrows this shared empty set, so the reference below has
    // something lasting to bind to and nothing is copied.
    static const EventFields kNoFields;
    const EventFields& container_fields = container.Fields ? *container.Fields : kNoFields;
    chain::ContainerLogPipeline p =
        chain::NewContainerLogPipeline(s_, fields_, definition, container_fields,
                                       pipes::crio_parser::NewCRIOPipe, container.Path, dir, clock_);
    // The restart count picks the file: a container restarted once is tailed from 1.log, and 0.log
    // is reached only as a sibling.
    const std::string log_file = core::filepath::Join(dir, fmt::format("{}.log", container.RestartCount));
    // The kubelet makes a container's directory before the runtime creates the container.
    if (removed_.Gone(container.ID, dir, log_file)) return std::shared_ptr<StreamCloser>();
    std::shared_ptr<Input> input =
        chain::NewLogInput(log_file, chain::CrioLogSiblings(dir, container.RestartCount),
                           chain::LogInputSettingsOf(s_, clock_), p.fields, s_.annotations);
    // A build error returns from here and costs the pod only this container.
    FW_ASSIGN_OR_RETURN(std::shared_ptr<Pipeline> built,
                        chain::BuildContainerLogPipeline(std::move(p.builder), std::move(input), clock_));
    std::vector<std::shared_ptr<StreamCloser>> pipelines{std::move(built)};
    return std::shared_ptr<StreamCloser>(pipeline::watcher::HandlerFrom(
        fmt::format("kube_container_logs({})", container.ID), std::move(pipelines), nullptr));
  }

  FactorySettings s_;
  const EventFields fields_;
  core::Clock& clock_;
  pipeline::watcher::LiveHandlers live_;
  core::metrics::Counter* crioUsed_;
  chain::RemovedLogs removed_;
};

}  // namespace

core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(FactorySettings settings, core::Clock& clock) {
  return std::shared_ptr<pipeline::watcher::Factory>(std::make_shared<Factory>(std::move(settings), clock));
}

}  // namespace fernwick::pipeline::input::kube::watcher::factories::containerlogs
