/*
 * Turns a container's definition and the factory's settings into a pipeline.
 * NewContainerLogPipeline prepares the builder, fields and annotations; the caller makes an input
 * from them and passes it with the builder to BuildContainerLogPipeline. The order in which pipes
 * are added is the order events meet them, so moving a step changes the result.
 */
#include "pipeline/watcher/factories/containerlogs/log_pipeline.h"

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "pipeline/template_string.h"
#include "pipeline/watcher/factories/containerlogs/source_pipe.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {

LogInputSettings LogInputSettingsOf(const ContainerLogSettings& s, core::Clock& clock) {
  LogInputSettings settings;
  settings.AckDB = s.ackDb;
  settings.Polling = s.pollingInterval;
  settings.AckWait = s.ackWait;
  settings.VerboseLevel = s.verboseFields ? 3 : 0;
  settings.BufferSize = s.defaultFileInputBufferSize;
  settings.MaxLineSize = s.defaultFileInputLineMaxSize;
  settings.ChecksumSize = s.defaultFileInputChecksumSize;
  // Keeps a pointer to the caller's clock, which must outlive these settings.
  settings.Clock = &clock;
  return settings;
}

ContainerLogPipeline NewContainerLogPipeline(const ContainerLogSettings& s, const EventFields& base_fields,
                                             const Definition& definition,
                                             const EventFields& container_fields,
                                             std::shared_ptr<Pipe> (*new_parser)(), const std::string& path,
                                             const std::string& dir, core::Clock& clock) {
  ContainerLogPipeline p;
  // Works on a clone, so one container's fields don't end up in the base fields other containers
  // start from.
  p.fields = base_fields.Clone();
  p.fields.Merge(container_fields);

  // Copies the template; without an output in the definition, the template's own stays.
  p.builder = s.pipelineBuilder;
  if (definition.Logs.Output)
    p.builder = p.builder.SetOutputBuilder(s.outputFactory->Get(*definition.Logs.Output));

  p.annotations = s.annotations;
  // The templates read the merged fields, so this must come after the merge.
  p.annotations.Source = TemplateString(p.annotations.Source, {&p.fields}, p.annotations.Host, nullptr, true);
  p.annotations.Type = TemplateString(p.annotations.Type, {&p.fields}, p.annotations.Host, nullptr, true);

  // Asked after the definition's output is set, since that choice decides whether events are
  // discarded. Parsing would then be wasted work, but the time and throughput pipes below are
  // still added.
  if (!p.builder.IsOutputDevNull()) {
    p.builder = p.builder.AddPipe(new_parser());
    p.builder = AddContainerLogPipes(s, std::move(p.builder), definition, container_fields, p.fields,
                                     p.annotations, path);
  }
  p.builder = AddTimeAndThruputPipes(std::move(p.builder), dir, definition.Logs, s, clock);
  return p;
}

core::Result<std::shared_ptr<pipeline::Pipeline>> BuildContainerLogPipeline(PipelineBuilder builder,
                                                                            std::shared_ptr<Input> input,
                                                                            core::Clock& clock) {
  core::Result<std::unique_ptr<pipeline::Pipeline>> built =
      builder.SetInput(std::move(input)).WithClock(clock).Build();
  if (!built.ok()) {
    core::log::Warn().Printf("failed to build a pipeline");
    return built.error();
  }
  return std::shared_ptr<pipeline::Pipeline>(std::move(*built));
}

PipelineBuilder AddContainerLogPipes(const ContainerLogSettings& s, PipelineBuilder builder,
                                     const Definition& definition, const EventFields& container_fields,
                                     const EventFields& fields, const EventAnnotations& annotations,
                                     const std::string& path) {
  builder = s.Pipeline.SetupWithDefinition(definition, container_fields, std::move(builder),
                                           s.defaultSamplingPercent, s.defaultSamplingKey);
  // Reads the output's name from the builder, so the output must be set before this function is
  // called.
  const bool splunk = builder.GetOutputName() == "splunk";
  const auto stream_annotations = [&](const DefinitionContainerLogs& logs, std::string_view stream) {
    EventAnnotations a = logs.AsEventAnnotations();
    // Fills only what the stream left unset, so its own values win. The Splunk default follows,
    // and applies only if the source is still empty.
    annotations.OverrideNotSet(a);
    if (splunk && a.Source.empty()) {
      // With product "p" and path "a.log", stdout gets "/p/logs/a.log.stdout".
      a.Source = core::filepath::Join(core::filepath::Join("/" + s.product, "logs"), path);
      a.Source += '.';
      a.Source += stream;
    }
    return a;
  };
  builder = builder.AddPipe(
      std::make_shared<SourcePipe>("stream", stream_annotations(definition.StdOut.Logs, "stdout"),
                                   stream_annotations(definition.StdErr.Logs, "stderr")));
  // Must follow the source pipe, which replaces an event's annotations whole and would wipe out
  // any override made earlier.
  return s.Pipeline.SetupOverridePipes(definition, std::move(builder), fields, annotations.Host);
}

}  // namespace fernwick::pipeline::watcher::factories::containerlogs
