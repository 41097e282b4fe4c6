/*
 * Turns the shared statistics settings into a running pipeline for one container or pod. Route
 * works on copies of the builder and annotations and yields a plan, or nothing when the output
 * discards events. The caller adds an input to the plan's builder through StartStatsPipeline,
 * which hands back the pipeline as something that can be closed.
 */
#include "pipeline/watcher/factories/stats_pipeline.h"

#include "core/filepath/filepath.h"

namespace fernwick::pipeline::watcher::factories {

std::string DefaultStatsSource(std::string_view product, std::string_view kind, std::string_view id) {
  return core::filepath::Join(core::filepath::Join(core::filepath::Join("/", product), kind), id);
}

std::optional<StatsPipelinePlan> StatsSettings::Route(const DefinitionStats& section,
                                                      std::string defaultSource) const {
  PipelineBuilder builder = pipelineBuilder;
  if (section.Output) builder = builder.SetOutputBuilder(outputFactory->Get(*section.Output));
  // Tested after the section's output is applied, so a section can leave a discarding default by
  // naming a real output, or opt out by naming the discard output.
  if (builder.IsOutputDevNull()) return std::nullopt;
  EventAnnotations routed = annotations;
  // Has to come before the override, so that a source named by the section replaces the default
  // one.
  if (routed.Source.empty()) routed.Source = std::move(defaultSource);
  section.AsEventAnnotations().Override(routed);
  return StatsPipelinePlan{std::move(builder), std::move(routed)};
}

StatsSettings NewStatsSettings(std::string product, PipelineBuilder pipelineBuilder,
                               const EventFields& fields, EventAnnotations annotations,
                               core::Duration interval, std::shared_ptr<output::Factory> outputFactory) {
  return StatsSettings{.product = std::move(product),
                       .pipelineBuilder = std::move(pipelineBuilder),
                       .fields = fields.Clone(),
                       .annotations = std::move(annotations),
                       .interval = interval,
                       .outputFactory = std::move(outputFactory)};
}

core::Result<std::shared_ptr<StreamCloser>> StartStatsPipeline(PipelineBuilder builder,
                                                               std::shared_ptr<Input> input, std::string name,
                                                               core::Clock& clock) {
  core::Result<std::unique_ptr<Pipeline>> built =
      builder.SetInput(std::move(input)).Rename(std::move(name)).WithClock(clock).Build();
  if (!built.ok()) return core::Wrap(built.error(), "failed to build pipeline. {}", built.error());
  // Ownership moves from the unique pointer to a shared one, which the caller then holds through
  // the closing interface.
  return std::shared_ptr<StreamCloser>(std::shared_ptr<Pipeline>(std::move(*built)));
}

}  // namespace fernwick::pipeline::watcher::factories
