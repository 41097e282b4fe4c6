#include "pipeline/input/docker/watcher/factories/containerlogs/factory.h"

#include <deque>
#include <unordered_set>

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "core/mutex.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/input/docker/client/record_json.h"
#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"
#include "pipeline/template_string.h"
#include "pipeline/watcher/factories/containerlogs/log_files.h"
#include "pipeline/watcher/factories/containerlogs/source_pipe.h"
#include "pipeline/watcher/live_handlers.h"

namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs {
namespace {

namespace chain = pipeline::watcher::factories::containerlogs;
using client::ContainerInfo;
using pipeline::watcher::Handler;

constexpr std::string_view kJsonFileDriver = "json-file";

// The ids met before, so that what is said of a container is said once however often it changes. The
// oldest are forgotten past a bound, so that a host that makes and removes containers all day keeps few.
class FirstSight {
 public:
  // Whether `id` was not among the ids remembered; it is from now on.
  bool First(const std::string& id) {
    core::MutexLock lock(mu_);
    if (!seen_.insert(id).second) return false;
    order_.push_back(id);
    if (order_.size() > kRemembered) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  static constexpr size_t kRemembered = 1024;
  core::Mutex mu_;
  std::unordered_set<std::string> seen_ FW_GUARDED_BY(mu_);
  std::deque<std::string> order_ FW_GUARDED_BY(mu_);
};

class Factory final : public pipeline::watcher::Factory {
 public:
  Factory(FactorySettings settings, core::Clock& clock)
      : s_(std::move(settings)),
        fields_(s_.fields.Clone()),
        clock_(clock),
        live_("docker_container_logs_handlers_rate"),
        removed_("docker_container_logs_removed_before_read_counter") {
    s_.Pipeline.Clock = &clock_;
  }

  std::string_view Name() const override { return "container_logs"; }

  // A container's log is the same file whether it runs or not: its pipeline reads on through a stop and a
  // restart, where a new one would read again what is not acknowledged yet, once the old one closed.
  bool Keeps(const pipeline::watcher::ObservedObject& built_for,
             const pipeline::watcher::ObservedObject& now) const override {
    const auto* was = dynamic_cast<const ContainerInfo*>(&built_for);
    const auto* is = dynamic_cast<const ContainerInfo*>(&now);
    return was != nullptr && is != nullptr && was->SameButRunState(*is);
  }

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
    // Other drivers keep the logs elsewhere (the journal, a remote service, a binary file) or nowhere.
    if (!info->LogDriver.empty() && info->LogDriver != kJsonFileDriver) {
      if (unreadable_.First(info->ID)) {
        core::log::Warn().Printf(
            "container {} ({}) uses the {} log driver: its logs are not collected, only json-file logs "
            "are read",
            info->Name, info->ID, info->LogDriver);
      }
      return std::unique_ptr<Handler>();
    }

    const std::string log_file = core::filepath::Join(dir, info->ID + "-json.log");
    if (removed_.Gone(info->ID, dir, log_file)) return std::unique_ptr<Handler>();
    // The engine makes the log when it first starts the container; that start is reported as a change, and
    // builds the pipeline, which opens the log at once, however long its first read waits.
    if (info->IsStopped() && !chain::Exists(log_file)) {
      core::log::Debug().Printf("no log yet for {}", info->ID);
      return std::unique_ptr<Handler>();
    }

    ContainerLogPipeline p =
        NewContainerLogPipeline(s_, fields_, definition, info->Fields,
                                pipes::docker_json_parser::NewJSONParserPipe, info->Path, dir, clock_);
    const chain::LogInputSettings input_settings = LogInputSettingsOf(s_, clock_);
    // Without fields the input's events carry none; the override pipes above still expand with them.
    const EventFields no_fields;
    const bool no_fields_wanted = definition.Logs.InternalNoFields.value_or(false);
    std::shared_ptr<Input> input = chain::NewLogInput(log_file, chain::DockerLogSiblings(log_file), input_settings,
                                                      no_fields_wanted ? no_fields : p.fields, p.annotations);

    FW_ASSIGN_OR_RETURN(std::shared_ptr<Pipeline> built,
                        BuildContainerLogPipeline(std::move(p.builder), std::move(input), clock_));
    std::vector<std::shared_ptr<StreamCloser>> closers{std::move(built)};
    return live_.Start(fmt::format("docker_container_logs({})", info->ID), std::move(closers));
  }

 private:
  FactorySettings s_;
  const EventFields fields_;
  core::Clock& clock_;
  pipeline::watcher::LiveHandlers live_;
  FirstSight unreadable_;  // the containers whose logs are not json-file logs
  chain::RemovedLogs removed_;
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

ContainerLogPipeline NewContainerLogPipeline(const FactorySettings& s, const EventFields& base_fields,
                                             const Definition& definition, const EventFields& container_fields,
                                             std::shared_ptr<Pipe> (*new_parser)(), const std::string& path,
                                             const std::string& dir, core::Clock& clock) {
  ContainerLogPipeline p;
  p.fields = base_fields.Clone();
  p.fields.Merge(container_fields);

  p.builder = s.pipelineBuilder;
  if (definition.Logs.Output) p.builder = p.builder.SetOutputBuilder(s.outputFactory->Get(*definition.Logs.Output));

  p.annotations = s.annotations;
  p.annotations.Source = TemplateString(p.annotations.Source, {&p.fields}, p.annotations.Host, nullptr, true);
  p.annotations.Type = TemplateString(p.annotations.Type, {&p.fields}, p.annotations.Host, nullptr, true);

  if (!p.builder.IsOutputDevNull()) {
    p.builder = p.builder.AddPipe(new_parser());
    p.builder = AddContainerLogPipes(s, std::move(p.builder), definition, container_fields, p.fields, p.annotations,
                                     path);
  }
  p.builder =
      pipeline::watcher::factories::AddTimeAndThruputPipes(std::move(p.builder), dir, definition.Logs, s, clock);
  return p;
}

core::Result<std::shared_ptr<Pipeline>> BuildContainerLogPipeline(PipelineBuilder builder,
                                                                  std::shared_ptr<Input> input, core::Clock& clock) {
  core::Result<std::unique_ptr<Pipeline>> built = builder.SetInput(std::move(input)).WithClock(clock).Build();
  if (!built.ok()) {
    core::log::Warn().Printf("failed to build a pipeline");
    return built.error();
  }
  return std::shared_ptr<Pipeline>(std::move(*built));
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
