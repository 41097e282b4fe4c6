// Initialize of the Docker environment: the Docker inputs and per-container factories in a fixed order,
// then the container watcher; and the two log factories' set-up.
#include <chrono>

#include "core/contract/contract.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/docker/environment.h"
#include "pipeline/input/docker/watcher/factories/applogs/factory.h"
#include "pipeline/input/docker/watcher/factories/containerlogs/factory.h"
#include "pipeline/input/docker/watcher/provider.h"
#include "pipeline/pipes/partial/partial.h"
#include "pipeline/watcher/factories/containerlogs/chain.h"

namespace fernwick::environment::docker {
namespace {

using namespace std::chrono_literals;
namespace factories = pipeline::input::docker::watcher::factories;

const configuration::Configuration_General& General(const Instance& instance) {
  static const configuration::Configuration_General kNone;
  return instance.Configuration.General ? *instance.Configuration.General : kNone;
}

// The template of a log factory's pipelines: the join of the pieces the file reader delivered apart (at
// order 0, so before the factory's own pipes), the section's output, and the global time correction and
// throughput limit at order 100, after every pipe of the factory.
pipeline::PipelineBuilder LogPipelineBuilder(Instance& instance, std::string name, const std::string& output) {
  const configuration::Configuration_General& general = General(instance);
  pipeline::PipelineBuilder b =
      pipeline::NewPipelineBuilder(std::move(name))
          .AddPipeBuilder(pipeline::pipes::partial::NewBuilder(
              general.FileInputMaxIOWait, general.FileInputMaxIOWait,
              static_cast<int64_t>(general.FileInputLineMaxSize.bytes()), instance.clock()))
          .SetOutputBuilder(instance.OutputFactory->Get(output))
          .WithClock(instance.clock());
  if (instance.TimeCorrection) b = b.AddPipeBuilderWithOrder(instance.TimeCorrection, 100);
  if (instance.GlobalThruput) b = b.AddPipeBuilderWithOrder(instance.GlobalThruput, 100);
  return b;
}

pipeline::EventAnnotations SectionAnnotations(const Instance& instance, const std::string& source,
                                              const std::string& type, const std::string& index) {
  pipeline::EventAnnotations a;
  a.Source = source;
  a.Type = type;
  a.Index = index;
  a.Host = instance.Annotations.Host;
  return a;
}

// The file-reading sizes of [general] and the limits containers may override, from [input.files].
void SetDefaults(factories::FileInputDefaults& sizes, factories::LimitDefaults& limits,
                 const configuration::Configuration_General& general,
                 const configuration::Configuration_InputContainerFiles& files) {
  sizes.defaultFileInputBufferSize = static_cast<int64_t>(general.FileInputBufferSize.bytes());
  sizes.defaultFileInputLineMaxSize = static_cast<int64_t>(general.FileInputLineMaxSize.bytes());
  sizes.defaultFileInputChecksumSize = static_cast<int64_t>(general.FileInputChecksumSize.bytes());
  limits.defaultSamplingPercent = files.SamplingPercent;
  limits.defaultSamplingKey = files.SamplingKey;
  limits.defaultThruputPerSecond = static_cast<int64_t>(files.ThruputPerSecond.bytes());
  limits.defaultTooOldEvents = files.TooOldEvents;
  limits.defaultTooNewEvents = files.TooNewEvents;
}

}  // namespace

core::Result<core::Duration> DockerWindow(const configuration::Configuration& configuration) {
  const core::Duration timeout =
      configuration.GeneralDocker ? configuration.GeneralDocker->Timeout : core::Duration::zero();
  const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout) * 8 / 10;
  if (window == core::Duration::zero()) return core::Error("general docker configuration cannot have 0 timeout");
  return std::chrono::duration_cast<core::Duration>(window);
}

core::Error Environment::Initialize(Instance& instance) {
  if (instance.DockerClient == nullptr) return core::Error();
  FW_RETURN_IF_ERROR(initDockerEventsCollection(instance));
  FW_RETURN_IF_ERROR(initDockerAPICollection(instance));
  FW_RETURN_IF_ERROR(setupStats(instance));
  FW_RETURN_IF_ERROR(setupNetStats(instance));
  FW_RETURN_IF_ERROR(setupNetSocketTable(instance));
  FW_RETURN_IF_ERROR(setupApplicationLogs(instance));
  FW_RETURN_IF_ERROR(setupContainerLogs(instance));
  if (instance.Type == "docker") FW_RETURN_IF_ERROR(instance.InitPrometheusCollection(nullptr));
  return setupWatcher(instance);
}

core::Error Environment::setupContainerLogs(Instance& instance) {
  core::metrics::Counter* enabled = core::metrics::GetCounter("docker_configuration_container_logs_enabled");
  const configuration::Configuration& c = instance.Configuration;
  if (!c.InputContainerFiles || c.InputContainerFiles->Disabled) {
    core::log::Debug().Printf("container logs disabled");
    enabled->Store(0);
    return core::Error();
  }
  enabled->Store(1);
  core::contract::NotNil(instance.OutputFactory.get());
  const configuration::Configuration_InputContainerFiles& files = *c.InputContainerFiles;
  const configuration::Configuration_General& general = General(instance);

  factories::containerlogs::FactorySettings s;
  for (const auto& entry : c.PipeJoinPatterns) {
    if (entry.second.Disabled) continue;
    pipeline::watcher::factories::containerlogs::EventPatternRule rule;
    for (const auto& match : entry.second.MatchRegex) rule.Matches.emplace(match.first, match.second);
    rule.Pattern = entry.second.PatternRegex;
    s.Pipeline.EventPatternRules.push_back(std::move(rule));
  }
  core::metrics::GetCounter("docker_configuration_pipe_join_patterns")
      ->Store(static_cast<int64_t>(c.PipeJoinPatterns.size()));
  if (c.PipeJoin) {
    // The limits also bound the joins of line pieces and of what containers ask for themselves.
    s.Pipeline.JoinMultiLineEvents = !c.PipeJoin->Disabled;
    s.Pipeline.EventPatternRegex = c.PipeJoin->PatternRegex;
    s.Pipeline.EventPatternMaxInterval = c.PipeJoin->MaxInterval;
    s.Pipeline.EventPatternMaxWait = c.PipeJoin->MaxWait;
    s.Pipeline.EventPatternMaxSize = static_cast<int64_t>(c.PipeJoin->MaxSize.bytes());
  }
  s.Pipeline.JoinPartialEvents = files.JoinPartialEvents;
  s.Pipeline.StripTerminalEscapeSequences = files.StripTerminalEscapeSequences;
  s.Pipeline.StripTerminalEscapeSequencesRegex = files.StripTerminalEscapeSequencesRegex;
  s.product = instance.Type;
  s.pipelineBuilder = LogPipelineBuilder(instance, "containerlogs", files.Output);
  s.root = files.Path;
  s.ackDb = instance.AckDB;
  s.fields = instance.BaseFields.Clone();
  s.annotations = SectionAnnotations(instance, files.Source, files.Type, files.Index);
  s.pollingInterval = files.PollingInterval;
  s.verboseFields = files.VerboseFields;
  s.ackWait = Instance::GetFileWaitAck();
  SetDefaults(s, s, general, files);
  s.outputFactory = instance.OutputFactory;

  core::Result<std::shared_ptr<pipeline::watcher::Factory>> factory =
      factories::containerlogs::NewFactory(std::move(s), instance.clock());
  if (!factory.ok()) {
    core::log::Debug().Printf("failed to construct container logs factory. {}", factory.error());
    return factory.error();
  }
  RegisterFactory(std::move(*factory));
  return core::Error();
}

core::Error Environment::setupApplicationLogs(Instance& instance) {
  core::metrics::Counter* enabled = core::metrics::GetCounter("docker_configuration_application_logs_enabled");
  const configuration::Configuration& c = instance.Configuration;
  if (!c.InputApplicationLogs || c.InputApplicationLogs->Disabled) {
    core::log::Debug().Printf("app logs disabled");
    enabled->Store(0);
    return core::Error();
  }
  enabled->Store(1);
  core::contract::NotNil(instance.OutputFactory.get());
  const configuration::Configuration_InputApplicationLogs& app = *c.InputApplicationLogs;
  const configuration::Configuration_General& general = General(instance);
  // The limits shared with container logs come from their section.
  static const configuration::Configuration_InputContainerFiles kNoFiles;
  const configuration::Configuration_InputContainerFiles& files =
      c.InputContainerFiles ? *c.InputContainerFiles : kNoFiles;

  if (app.EventPatternRegex) {
    core::log::Debug().Printf("default app logs pattern regexp is {}", app.EventPatternRegex->String());
  }
  factories::applogs::FactorySettings s;
  s.product = instance.Type;
  s.pipelineBuilder = LogPipelineBuilder(instance, "applogs", app.Output);
  s.root = app.Root;
  s.db = instance.AckDB;
  s.fields = instance.BaseFields.Clone();
  s.annotations = SectionAnnotations(instance, app.Source, app.Type, app.Index);
  s.hardlinks = app.Hardlinks;
  s.hardlinksPath = app.HardlinksPath;
  s.defaultGlob = app.Glob;
  s.defaultPollingInterval = app.PollingInterval;
  s.defaultWalkingInterval = app.WalkingInterval;
  s.verboseLevel = app.VerboseFields ? 3 : 0;
  s.defaultEventPatternRegex = app.EventPatternRegex;
  s.defaultEventPatternMaxInterval = app.EventPatternMaxInterval;
  s.defaultEventPatternMaxWait = app.EventPatternMaxWait;
  s.defaultEventPatternMaxSize = static_cast<int64_t>(app.EventPatternMaxSize.bytes());
  s.ackWait = Instance::GetFileWaitAck();
  s.walkerMaxDepth = general.WalkerMaximumDepth;
  SetDefaults(s, s, general, files);
  s.outputFactory = instance.OutputFactory;

  core::Result<std::shared_ptr<pipeline::watcher::Factory>> factory =
      factories::applogs::NewFactory(std::move(s), instance.clock());
  if (!factory.ok()) {
    core::log::Debug().Printf("failed to construct docker application logs factory. {}", factory.error());
    return factory.error();
  }
  RegisterFactory(std::move(*factory));
  return core::Error();
}

core::Error Environment::setupWatcher(Instance& instance) {
  if (DockerWatcherFactories.empty()) {
    core::log::Debug().Printf("no watcher factories added");
    return core::Error();
  }
  std::vector<std::shared_ptr<pipeline::watcher::Factory>> factories;
  for (const auto& entry : DockerWatcherFactories) factories.push_back(entry.second);
  FW_ASSIGN_OR_RETURN(core::Duration window, DockerWindow(instance.Configuration));
  std::shared_ptr<pipeline::watcher::Provider> provider =
      pipeline::input::docker::watcher::NewProvider(instance.DockerClient, window, instance.clock());
  core::Result<std::unique_ptr<pipeline::watcher::Watcher>> watcher =
      pipeline::watcher::New("docker_watcher", std::move(provider), instance.Configuration.GeneralDocker->ContainersNameFilter,
                             std::move(factories), instance.clock());
  if (!watcher.ok()) {
    core::log::Debug().Printf("failed to construct docker watcher. {}", watcher.error());
    return watcher.error();
  }
  std::shared_ptr<pipeline::watcher::Watcher> running = std::move(*watcher);
  instance.AddCloser(300, "dockerwatcher", [running] { return running->Close(); });
  return core::Error();
}

}  // namespace fernwick::environment::docker
