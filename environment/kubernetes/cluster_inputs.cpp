// The cluster-wide inputs of the Kubernetes environment: the events of the whole cluster and the objects of
// every [input.kubernetes_watch::<name>] section, each in a pipeline of its own whose events may name their
// own output.
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/kubernetes/environment.h"
#include "pipeline/input/kube/events.h"
#include "pipeline/input/kube/events_mark.h"
#include "pipeline/input/kube/watch_objects.h"
#include "pipeline/output/multi/multi.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::environment::kubernetes {
namespace {

namespace kube = pipeline::input::kube;

// Shutdown closes the inputs' pipelines with the other inputs.
constexpr int kInputsOrder = 100;

core::Duration MetadataTTL(const Instance& instance) {
  const auto& section = instance.Configuration.GeneralKubernetes;
  return section ? section->MetadataTTL : core::Duration::zero();
}

// Builds and starts one pipeline over `input` whose events go to `default_output` unless they name another,
// and closes it at shutdown under `closer`.
core::Error StartPipeline(Instance& instance, std::string name, std::shared_ptr<pipeline::Input> input,
                          std::string default_output, std::string closer) {
  core::Result<std::unique_ptr<pipeline::Pipeline>> built =
      pipeline::NewPipelineBuilder(std::move(name))
          .SetOutput(pipeline::output::multi::New(std::move(default_output), instance.OutputFactory))
          .SetInput(std::move(input))
          .WithClock(instance.clock())
          .Build();
  if (!built.ok()) {
    core::log::Debug().Printf("{}", built.error());
    return built.error();
  }
  std::shared_ptr<pipeline::Pipeline> running = std::move(*built);
  instance.AddCloser(kInputsOrder, std::move(closer), [running] { return running->Close(); });
  return core::Error();
}

// Where the time of the last delivered event is kept across restarts; absent (in memory only) without a
// state database or when its table cannot be opened.
std::shared_ptr<core::database::Table> EventsMarkTable(Instance& instance) {
  if (!instance.DB) return nullptr;
  core::Result<std::shared_ptr<core::database::Table>> table = instance.DB->GetTable(kube::kEventsMarkTable);
  if (!table.ok()) {
    core::log::Warn().Printf("failed to open the kubernetes events table, replays after a restart are sent again. {}",
                             table.error());
    return nullptr;
  }
  return std::move(*table);
}

}  // namespace

core::Error Environment::initKubernetesEvents(Instance& instance) {
  const auto& section = instance.Configuration.InputKubernetesEvents;
  core::metrics::Counter* enabled = core::metrics::GetCounter(instance.Type + "_configuration_kube_events_enabled");
  if (!section || section->Disabled || section->Type.empty()) {
    enabled->Store(0);
    core::log::Debug().Printf("kubernetes events collection is disabled");
    return core::Error();
  }
  enabled->Store(1);
  core::Result<std::shared_ptr<pipeline::Input>> input = kube::NewKubeEventsInput(
      section->Source, section->Type, section->Index, instance.Annotations.Host, "", instance.BaseFields, KubeClient,
      kube::ClientNamespaces(KubeClient), MetadataTTL(instance), instance.Type, section->Output,
      EventsMarkTable(instance), instance.clock());
  if (!input.ok()) return input.error();
  return StartPipeline(instance, "kube-events-collector", std::move(*input), section->Output, "kubernetes-events");
}

core::Error Environment::setupKubernetesWatch(Instance& instance) {
  const auto& sections = instance.Configuration.InputKubernetesWatch;
  core::metrics::GetCounter(instance.Type + "_configuration_kube_watch_enabled")
      ->Store(static_cast<int64_t>(sections.size()));
  for (const auto& [name, section] : sections) {
    if (section.Disabled) {
      core::log::Debug().Printf("input.kubernetes_watch::{} is disabled", name);
      continue;
    }
    // Without a kind there is no resource to watch: the stream could only fail for ever.
    if (section.Kind.empty()) {
      core::Error err = core::Errorf(core::ErrorKind::kInvalid, "input.kubernetes_watch::{} does not set kind", name);
      core::log::Debug().Printf("{}", err);
      return err;
    }
    core::Result<std::shared_ptr<pipeline::Input>> input = kube::NewKubeWatchObjectsInput(
        section.Source, section.Type, section.Index, instance.Annotations.Host, "", instance.BaseFields, KubeClient,
        kube::ClientNamespaces(KubeClient), MetadataTTL(instance), instance.Type, section.Output, section.ApiVersion,
        section.Kind, section.Namespace, section.Refresh, instance.clock());
    if (!input.ok()) return input.error();
    FW_RETURN_IF_ERROR(StartPipeline(instance, "kube-watch-" + name, std::move(*input), section.Output,
                                     "kubernetes-watch-" + name));
  }
  return core::Error();
}

}  // namespace fernwick::environment::kubernetes
