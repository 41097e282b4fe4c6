// The set-up of the pods' own Prometheus endpoints: the factory that scrapes what a pod's annotations
// announce, registered for the pod watcher.
#include "core/contract/contract.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/kubernetes/environment.h"
#include "pipeline/input/prometheus/watcher_factory.h"

namespace fernwick::environment::kubernetes {

// Returns success both with the section on and with it off; the counter tells the two apart.
// KubeClient must be set beforehand, since it is handed to the factory here.
core::Error Environment::setupPrometheusAuto(Instance& instance) {
  core::metrics::Counter* enabled =
      core::metrics::GetCounter(instance.Type + "_configuration_prometheus_auto_enabled");
  const std::optional<configuration::Configuration_PrometheusAuto>& section =
      instance.Configuration.InputPrometheusAuto;
  if (!section || section->Disabled) {
    // Written even when off: the counter belongs to the process, so an earlier environment may
    // have left a 1 in it.
    enabled->Store(0);
    core::log::Debug().Printf("prometheus auto disabled");
    return core::Error();
  }
  enabled->Store(1);
  core::log::Debug().Printf("setting up prometheus auto discovery");
  // Has to hold before the builder below, which dereferences the output factory.
  core::contract::NotNil(instance.OutputFactory.get());

  pipeline::PipelineBuilder builder = pipeline::NewPipelineBuilder("prometheus-auto-metrics")
                                          .SetOutputBuilder(instance.OutputFactory->Get(section->Output))
                                          .WithClock(instance.clock());
  pipeline::EventAnnotations annotations;
  annotations.Type = section->Type;
  annotations.Index = section->Index;
  // A missing General section counts as no add-on, which makes hostNetwork true below; only an
  // explicit Addon turns it false.
  const bool addon = instance.Configuration.General && instance.Configuration.General->Addon;
  // The builder and the annotations are moved into the factory and must not be used after this
  // call.
  RegisterFactory(pipeline::input::prometheus::NewFactory(
      std::move(builder), instance.Type, KubeClient, section->Timeout, std::move(annotations),
      section->Interval, section->IncludeHelp, pipeline::EventFields(), /*hostNetwork=*/!addon,
      instance.clock()));
  return core::Error();
}

}  // namespace fernwick::environment::kubernetes
