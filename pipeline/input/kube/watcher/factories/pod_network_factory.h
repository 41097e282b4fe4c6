// The per-pod road of the two statistics factories of the pod watcher that read a pod's network namespace
// through its containers' processes (interface counters, socket tables).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/definition.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/factories/stats_pipeline.h"
#include "pipeline/watcher/live_handlers.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::kube::watcher::factories {

// What tells the network-namespace factories apart: the rate of their live pipelines, the kind in their
// pipelines' names "<product>-container-<pipelineKind>-<pod uid>" and their handlers' prefix, as in
// "<handlerPrefix>(<pod uid>)".
struct PodNetworkKind {
  std::string rate;
  std::string pipelineKind;
  std::string handlerPrefix;
};

// For each running pod off the host network, one pipeline per container that has a main process, reading
// below <procPath>/<pid>/ what the container's process sees of its network namespace. A container's
// settings (`Section`) may disable its pipeline, route it (the discard output builds none) and override its
// annotations. A pipeline that fails to build is logged and skipped; the pod's other containers are served.
class PodNetworkFactory : public pipeline::watcher::Factory {
 public:
  core::Result<std::unique_ptr<pipeline::watcher::Handler>> Create(
      const pipeline::watcher::ObjectPtr& object) final;

 protected:
  // `procPath` is the proc file system's root.
  PodNetworkFactory(pipeline::watcher::factories::StatsSettings settings, std::string procPath,
                    PodNetworkKind kind, core::Clock& clock);

  // The container's settings of this kind of statistics.
  virtual const DefinitionStats& Section(const Definition& definition) const = 0;
  // The input of one container; `processDir` is <procPath>/<pid>.
  virtual std::shared_ptr<Input> NewInput(const Definition& definition, EventAnnotations annotations,
                                          const EventFields& fields, const std::string& processDir) const = 0;

  const pipeline::watcher::factories::StatsSettings s_;
  const std::string procPath_;
  const PodNetworkKind kind_;
  core::Clock& clock_;

 private:
  pipeline::watcher::LiveHandlers live_;
};

}  // namespace fernwick::pipeline::input::kube::watcher::factories
