/*
 * Takes one container from its settings to a running statistics pipeline and keeps count of the
 * live ones. Plan fills in a default source, drops disabled sections and picks the output, giving
 * a builder and annotations, or nothing when there is nothing to run. Start takes a builder and an
 * input, builds the pipeline and returns a handler whose close action lowers the count that Start
 * raised. The factory's own settings are const and are copied for each container, so one plan
 * cannot alter the next.
 */
#include "pipeline/input/docker/watcher/factories/stats_pipeline.h"

#include "core/filepath/filepath.h"
#include "core/log/log.h"

namespace fernwick::pipeline::input::docker::watcher::factories {

bool IsRunning(const client::ContainerInfo& info) {
  if (!info.Running) core::log::Debug().Printf("container is not running {}", info.ID);
  return info.Running;
}

bool HasOwnNetwork(const client::ContainerInfo& info, std::string_view what) {
  if (info.Pid == 0) {
    core::log::Debug().Printf("cannot monitor {} for container with pid=0. container {}", what, info.ID);
    return false;
  }
  // Reached only with a non-zero pid, so this refusal concerns a container whose main process is
  // known.
  if (info.IP.empty()) {
    core::log::Debug().Printf(
        "container does not have attached IP, running without or on host network. container {}", info.ID);
    return false;
  }
  return true;
}

EventAnnotations ContainerStatsAnnotations(const EventAnnotations& defaults, std::string_view id) {
  EventAnnotations annotations = defaults;
  // Fills in only an empty source: with id "abc" it becomes "/docker/container/abc", while a
  // source already set in the defaults is kept for every container.
  if (annotations.Source.empty()) annotations.Source = core::filepath::Join("/docker/container", id);
  return annotations;
}

std::optional<StatsPipelinePlan> PlanStatsPipeline(const client::ContainerInfo& info,
                                                   const DefinitionStats& section,
                                                   const PipelineBuilder& base, EventAnnotations annotations,
                                                   const output::Factory& outputs) {
  // Checked before routing, so a disabled section never has its output looked up.
  if (section.Disabled.value_or(false)) {
    core::log::Debug().Printf("disabled for {}", info.ID);
    return std::nullopt;
  }
  return RouteStatsPipeline(section, base, std::move(annotations), outputs);
}

std::optional<StatsPipelinePlan> RouteStatsPipeline(const DefinitionStats& section,
                                                    const PipelineBuilder& base, EventAnnotations annotations,
                                                    const output::Factory& outputs) {
  // A copy, since the base builder is shared by all containers of the factory.
  PipelineBuilder builder = base;
  if (section.Output) builder = builder.SetOutputBuilder(outputs.Get(*section.Output));
  // Tested after the section's output is applied, because the final output decides: a section can
  // name a real output over a discarding base, or discard where the base does not.
  if (builder.IsOutputDevNull()) return std::nullopt;
  // Comes last so that the section's source wins over the default one filled in earlier.
  section.AsEventAnnotations().Override(annotations);
  return StatsPipelinePlan{std::move(builder), std::move(annotations)};
}

StatsFactory::StatsFactory(PipelineBuilder pipelineBuilder, const EventFields& fields,
                           EventAnnotations annotations, core::Duration interval,
                           std::shared_ptr<output::Factory> outputFactory, core::Clock& clock,
                           std::string_view rate)
    : pipelineBuilder_(std::move(pipelineBuilder)),
      fields_(fields.Clone()),
      annotations_(std::move(annotations)),
      interval_(interval),
      outputFactory_(std::move(outputFactory)),
      clock_(clock),
      live_(rate) {}

std::optional<StatsPipelinePlan> StatsFactory::Plan(const client::ContainerInfo& info,
                                                    const DefinitionStats& section) const {
  // The source is thus settled in three steps: the section's if set, else the factory's, else the
  // path made from the container id.
  return PlanStatsPipeline(info, section, pipelineBuilder_, ContainerStatsAnnotations(annotations_, info.ID),
                           *outputFactory_);
}

EventFields StatsFactory::Fields(const client::ContainerInfo& info) const {
  EventFields fields = fields_.Clone();
  fields.Merge(info.Fields);
  return fields;
}

core::Result<std::unique_ptr<pipeline::watcher::Handler>> StatsFactory::Start(PipelineBuilder builder,
                                                                              std::shared_ptr<Input> input,
                                                                              std::string pipelineName,
                                                                              std::string handlerName,
                                                                              std::function<void()> onClose) {
  core::Result<std::unique_ptr<Pipeline>> built =
      builder.SetInput(std::move(input)).Rename(std::move(pipelineName)).WithClock(clock_).Build();
  // Returns before the count is raised, as no handler will exist to lower it again; onClose is not
  // run either.
  if (!built.ok()) return core::Wrap(built.error(), "failed to build pipeline. {}", built.error());
  // Raised before the handler exists, so its close action cannot come first: the first pipeline
  // records 1, and closing it records 0.
  live_.Up();
  std::vector<std::shared_ptr<StreamCloser>> closers{std::shared_ptr<Pipeline>(std::move(*built))};
  return pipeline::watcher::HandlerFrom(std::move(handlerName), std::move(closers),
                                        [onClose = std::move(onClose), live = live_] {
                                          // Calling an empty std::function would throw, and
                                          // onClose is empty by default.
                                          if (onClose) onClose();
                                          live.Down();
                                        });
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories
