#include "pipeline/input/docker/watcher/factories/containerlogs/factory.h"


#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "pipeline/watcher/live_handlers.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/input/docker/client/record_json.h"
#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"
#include "pipeline/template_string.h"
#include "pipeline/watcher/factories/containerlogs/log_files.h"
#include "pipeline/watcher/factories/containerlogs/source_pipe.h"

namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs {
namespace {

namespace chain = pipeline::watcher::factories::containerlogs;
using client::ContainerInfo;
using pipeline::watcher::Handler;

class Factory final : public pipeline::watcher::Factory {
 public:
  Factory(FactorySettings settings, core::Clock& clock)
      : s_(std::move(settings)),
        fields_(s_.fields.Clone()),
        clock_(clock),
        live_("docker_container_logs_handlers_rate") {
    s_.Pipeline.Clock = &clock_;
  }

  std::string_view Name() const override { return "container_logs"; }

  core::Result<std::unique_ptr<Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    const auto* info = dynamic_cast<const ContainerInfo*>(object.get());
    if (info == nullptr) return core::Error("invalid type");
    core::log::Debug().Printf("need watcher {}", info->ID);
    // The id becomes a directory and a file name: it must be one path segment.
    FW_RETURN_IF_ERROR(client::CheckContainerID(info->ID));
    const std::string dir = core::filepath::Join(s_.root, info->ID);

    const Definition& definition = info->GetConfiguration();
    if (definition.Logs.Disabled.value_or(false)) {
      core::log::Debug().Printf("disabled for {}", info->ID);
      return std::unique_ptr<Handler>();
    }

    EventFields fields = fields_.Clone();
    fields.Merge(info->Fields);

    PipelineBuilder builder = s_.pipelineBuilder;
    if (definition.Logs.Output) builder = builder.SetOutputBuilder(s_.outputFactory->Get(*definition.Logs.Output));

    EventAnnotations annotations = s_.annotations;
    annotations.Source = TemplateString(annotations.Source, {&fields}, annotations.Host, nullptr, true);
    annotations.Type = TemplateString(annotations.Type, {&fields}, annotations.Host, nullptr, true);

    if (!builder.IsOutputDevNull()) {
      builder = builder.AddPipe(pipes::docker_json_parser::NewJSONParserPipe());
      builder = AddContainerLogPipes(s_, std::move(builder), definition, info->Fields, fields, annotations,
                                     info->Path);
    }

    const std::string log_file = core::filepath::Join(dir, info->ID + "-json.log");

    builder = AddTimeAndThruputPipes(std::move(builder), dir, definition.Logs, s_, clock_);

    const chain::LogInputSettings input_settings = LogInputSettingsOf(s_, clock_);
    // Without fields the input's events carry none; the override pipes above still expand with them.
    const EventFields no_fields;
    const bool no_fields_wanted = definition.Logs.InternalNoFields.value_or(false);
    std::shared_ptr<Input> input = chain::NewLogInput(log_file, chain::DockerLogSiblings(log_file), input_settings,
                                                      no_fields_wanted ? no_fields : fields, annotations);

    core::Result<std::unique_ptr<Pipeline>> built = builder.SetInput(std::move(input)).WithClock(clock_).Build();
    if (!built.ok()) {
      core::log::Warn().Printf("failed to build a pipeline");
      return built.error();
    }
    std::vector<std::shared_ptr<StreamCloser>> closers{std::shared_ptr<Pipeline>(std::move(*built))};
    return live_.Start(fmt::format("docker_container_logs({})", info->ID), std::move(closers));
  }

 private:
  FactorySettings s_;
  const EventFields fields_;
  core::Clock& clock_;
  pipeline::watcher::LiveHandlers live_;
};

}  // namespace

chain::LogInputSettings LogInputSettingsOf(const FactorySettings& s, core::Clock& clock) {
  chain::LogInputSettings settings;
  settings.AckDB = s.ackDb;
  settings.Polling = s.pollingInterval;
  settings.AckWait = s.ackWait;
  settings.VerboseLevel = s.verboseFields ? 3 : 0;
  settings.BufferSize = s.defaultFileInputBufferSize;
  settings.MaxLineSize = s.defaultFileInputLineMaxSize;
  settings.ChecksumSize = s.defaultFileInputChecksumSize;
  settings.Clock = &clock;
  return settings;
}

PipelineBuilder AddContainerLogPipes(const FactorySettings& s, PipelineBuilder builder, const Definition& definition,
                                     const EventFields& container_fields, const EventFields& fields,
                                     const EventAnnotations& annotations, const std::string& path) {
  builder = s.Pipeline.SetupWithDefinition(definition, container_fields, std::move(builder), s.defaultSamplingPercent,
                                           s.defaultSamplingKey);
  const bool splunk = builder.GetOutputName() == "splunk";
  const auto stream_annotations = [&](const DefinitionContainerLogs& logs, std::string_view stream) {
    EventAnnotations a = logs.AsEventAnnotations();
    annotations.OverrideNotSet(a);
    if (splunk && a.Source.empty()) {
      a.Source = core::filepath::Join(core::filepath::Join("/" + s.product, "logs"), path);
      a.Source += '.';
      a.Source += stream;
    }
    return a;
  };
  builder = builder.AddPipe(std::make_shared<chain::SourcePipe>("stream",
                                                                stream_annotations(definition.StdOut.Logs, "stdout"),
                                                                stream_annotations(definition.StdErr.Logs, "stderr")));
  return s.Pipeline.SetupOverridePipes(definition, std::move(builder), fields, annotations.Host);
}

core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(FactorySettings settings, core::Clock& clock) {
  return std::shared_ptr<pipeline::watcher::Factory>(std::make_shared<Factory>(std::move(settings), clock));
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs
