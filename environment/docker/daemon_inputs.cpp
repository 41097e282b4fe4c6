// The pipelines that read the Docker daemon itself rather than its containers: its event stream
// ([input.docker_events]) and one API query per [input.docker_api::<name>] section.
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/docker/environment.h"
#include "pipeline/input/docker/api_objects_input.h"
#include "pipeline/input/docker/events_input.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::environment::docker {

// Sets up one pipeline for the daemon's event stream. Being switched off counts as success and
// stores 0 in the counter; a failure further down returns an error but leaves the counter at 1, so
// the counter tells what was configured, not what is running.
core::Error Environment::initDockerEventsCollection(Instance& instance) {
  core::metrics::Counter* enabled = core::metrics::GetCounter("docker_configuration_docker_events_enabled");
  const std::optional<configuration::Configuration_InputDocker>& section = instance.Configuration.InputDocker;
  // The client and the section are tested before the section is dereferenced, so this order of
  // conditions matters.
  if (instance.DockerClient == nullptr || !section || section->Type.empty() || section->Disabled) {
    core::log::Debug().Printf("docker events collection is disabled");
    enabled->Store(0);
    return core::Error();
  }
  enabled->Store(1);
  // Returns from here with DockerWindow's error if the configuration gives no usable window,
  // before an input or a pipeline exists.
  FW_ASSIGN_OR_RETURN(const core::Duration window, DockerWindow(instance.Configuration));

  core::Result<std::shared_ptr<pipeline::Input>> input = pipeline::input::docker::NewDockerEventsInput(
      section->Source, section->Type, section->Index, instance.Annotations.Host, "", instance.BaseFields,
      instance.DockerClient, window, *instance.DB, section->MaxLineSize.bytes(), instance.clock());
  if (!input.ok()) {
    core::log::Debug().Printf("{}", input.error());
    // The original error is both wrapped and written into the message, so the text alone still
    // shows the cause.
    return core::Wrap(input.error(), "failed to create docker events input. {}", input.error());
  }
  core::Result<std::unique_ptr<pipeline::Pipeline>> built =
      pipeline::NewPipelineBuilder("events-collector")
          .SetOutputBuilder(instance.OutputFactory->Get(section->Output))
          .WithClock(instance.clock())
          .SetInput(*input)
          .Build();
  if (!built.ok()) {
    core::log::Debug().Printf("{}", built.error());
    return built.error();
  }
  // The closer below must be copyable, so ownership moves to a shared pointer. Its captured copy
  // keeps the pipeline alive until the closer is gone; without it the pipeline would be destroyed
  // on return.
  std::shared_ptr<pipeline::Pipeline> running = std::move(*built);
  instance.AddCloser(100, "docker-events", [running] { return running->Close(); });
  return core::Error();
}

// Sets up one pipeline per enabled section. The first pipeline that fails to build ends the loop
// with its error: later sections are not set up, while earlier ones keep running and stay
// registered for closing.
core::Error Environment::initDockerAPICollection(Instance& instance) {
  for (const auto& [name, section] : instance.Configuration.InputDockerApi) {
    if (section.Disabled) continue;
    pipeline::EventAnnotations annotations;
    // An empty source is derived from the instance type and the section name: type "docker" and
    // section "images" give "/docker/images".
    annotations.Source = section.Source.empty() ? "/" + instance.Type + "/" + name : section.Source;
    annotations.Type = section.Type;
    annotations.Index = section.Index;
    annotations.Host = instance.Annotations.Host;
    std::shared_ptr<pipeline::Input> input = pipeline::input::docker::NewDockerAPIObjectsInput(
        std::move(annotations), instance.BaseFields, instance.DockerClient, section.Interval, section.ApiVersion,
        section.Path, section.InspectPath, section.Query, instance.clock());
    // Used for both the pipeline and its closer, for example "images-collector". Closer names have
    // to be unique within an order, and the section name keeps those at order 100 apart.
    const std::string pipeline_name = name + "-collector";
    core::Result<std::unique_ptr<pipeline::Pipeline>> built =
        pipeline::NewPipelineBuilder(pipeline_name)
            .SetOutputBuilder(instance.OutputFactory->Get(section.Output))
            .WithClock(instance.clock())
            .SetInput(std::move(input))
            .Build();
    if (!built.ok()) {
      core::log::Debug().Printf("{}", built.error());
      return built.error();
    }
    std::shared_ptr<pipeline::Pipeline> running = std::move(*built);
    instance.AddCloser(100, pipeline_name, [running] { return running->Close(); });
  }
  return core::Error();
}

}  // namespace fernwick::environment::docker
