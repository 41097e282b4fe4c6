/*
 * Turns the parsed configuration and the instance's shared objects into the settings that the
 * container-log and application-log factories take. Both settings functions start from
 * LogPipelineBuilder, route events with SectionAnnotations and get their file-reading sizes
 * through SetFileInputSizes, so a change to one of these helpers reaches both kinds of factory.
 * The instance's output factory is dereferenced along the way and must be set before either is
 * called.
 */
#include "environment/containers/log_settings.h"

#include "core/log/log.h"
#include "environment/join_limits.h"
#include "pipeline/pipes/partial/partial.h"

namespace fernwick::environment::containers {
namespace {

namespace kit = pipeline::watcher::factories;

}  // namespace

// Returns a reference in both cases: to the instance's own section, which must outlive its use, or
// to a static default object that lives as long as the program.
const configuration::Configuration_General& General(const Instance& instance) {
  static const configuration::Configuration_General kNone;
  return instance.Configuration.General ? *instance.Configuration.General : kNone;
}

// Looks the output up while building, so the output factory has to know `output` by the time the
// settings are made. The instance's clock goes to both the joining pipe and the pipeline, which
// keeps their timing on one source.
pipeline::PipelineBuilder LogPipelineBuilder(Instance& instance, std::string name, const std::string& output) {
  const configuration::Configuration_General& general = General(instance);
  pipeline::PipelineBuilder b =
      pipeline::NewPipelineBuilder(std::move(name))
          .AddPipeBuilder(pipeline::pipes::partial::NewBuilder(
              general.FileInputMaxIOWait, general.FileInputMaxIOWait,
              static_cast<int64_t>(general.FileInputLineMaxSize.bytes()), instance.clock()))
          .SetOutputBuilder(instance.OutputFactory->Get(output))
          .WithClock(instance.clock());
  // Either global pipe may be absent, in which case nothing is added for it. Both use order 100,
  // so a factory pipe that must run before them needs a lower order.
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
  // The host comes from the instance; the other three values come from the section.
  a.Host = instance.Annotations.Host;
  return a;
}

// Kept apart from SetFileInputDefaults because the application-log settings take these sizes
// without the sampling, throughput and event-age limits. The sizes are stored as signed 64-bit
// byte counts.
void SetFileInputSizes(kit::FileInputDefaults& sizes, const configuration::Configuration_General& general) {
  sizes.defaultFileInputBufferSize = static_cast<int64_t>(general.FileInputBufferSize.bytes());
  sizes.defaultFileInputLineMaxSize = static_cast<int64_t>(general.FileInputLineMaxSize.bytes());
  sizes.defaultFileInputChecksumSize = static_cast<int64_t>(general.FileInputChecksumSize.bytes());
}

void SetFileInputDefaults(kit::FileInputDefaults& sizes, kit::LimitDefaults& limits,
                          const configuration::Configuration_General& general,
                          const configuration::Configuration_InputContainerFiles& files) {
  SetFileInputSizes(sizes, general);
  limits.defaultSamplingPercent = files.SamplingPercent;
  limits.defaultSamplingKey = files.SamplingKey;
  limits.defaultThruputPerSecond = static_cast<int64_t>(files.ThruputPerSecond.bytes());
  limits.defaultTooOldEvents = files.TooOldEvents;
  limits.defaultTooNewEvents = files.TooNewEvents;
}

// Settings are filled in three groups: the multi-line join rules, the join limits and partial-line
// options, then the routing, storage and file-reading values.
kit::containerlogs::ContainerLogSettings ContainerLogsSettings(Instance& instance) {
  const configuration::Configuration& c = instance.Configuration;
  const configuration::Configuration_InputContainerFiles& files = *c.InputContainerFiles;
  const configuration::Configuration_General& general = General(instance);
  kit::containerlogs::ContainerLogSettings s;
  for (const auto& entry : c.PipeJoinPatterns) {
    // A disabled section leaves no rule at all, so its match conditions cannot select a container.
    if (entry.second.Disabled) continue;
    kit::containerlogs::EventPatternRule rule;
    for (const auto& match : entry.second.MatchRegex) rule.Matches.emplace(match.first, match.second);
    rule.Pattern = entry.second.PatternRegex;
    s.Pipeline.EventPatternRules.push_back(std::move(rule));
  }
  // Without the section, both fields keep the defaults of the settings type. With it, the pattern
  // is copied even when the join is disabled, so the flag alone carries the on/off state.
  if (c.PipeJoin) {
    s.Pipeline.JoinMultiLineEvents = !c.PipeJoin->Disabled;
    s.Pipeline.EventPatternRegex = c.PipeJoin->PatternRegex;
  }
  // The limits also bound the joins of line pieces and of what containers ask for themselves, with or
  // without the section.
  const JoinLimits limits = JoinLimitsOf(c);
  s.Pipeline.EventPatternMaxInterval = limits.interval;
  s.Pipeline.EventPatternMaxWait = limits.wait;
  s.Pipeline.EventPatternMaxSize = limits.size;
  s.Pipeline.JoinPartialEvents = files.JoinPartialEvents;
  s.Pipeline.StripTerminalEscapeSequences = files.StripTerminalEscapeSequences;
  s.Pipeline.StripTerminalEscapeSequencesRegex = files.StripTerminalEscapeSequencesRegex;
  s.product = instance.Type;
  s.pipelineBuilder = LogPipelineBuilder(instance, "containerlogs", files.Output);
  s.root = files.Path;
  s.ackDb = instance.AckDB;
  // The factory gets a clone of the base fields instead of the instance's own object.
  s.fields = instance.BaseFields.Clone();
  s.annotations = SectionAnnotations(instance, files.Source, files.Type, files.Index);
  s.pollingInterval = files.PollingInterval;
  s.verboseFields = files.VerboseFields;
  s.ackWait = Instance::GetFileWaitAck();
  // The settings object is passed twice because it serves as both the size target and the limit
  // target.
  SetFileInputDefaults(s, s, general, files);
  s.outputFactory = instance.OutputFactory;
  return s;
}

// Mirrors ContainerLogsSettings, but most values are stored as defaults, and the join limits come
// from this section instead of [pipe.join].
kit::applogs::AppLogSettings ApplicationLogsSettings(Instance& instance) {
  const configuration::Configuration& c = instance.Configuration;
  const configuration::Configuration_InputApplicationLogs& app = *c.InputApplicationLogs;
  const configuration::Configuration_General& general = General(instance);

  if (app.EventPatternRegex) {
    core::log::Debug().Printf("default app logs pattern regexp is {}", app.EventPatternRegex->String());
  }
  kit::applogs::AppLogSettings s;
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
  // The configuration has a plain switch where the factory takes a level: on becomes 3, off
  // becomes 0.
  s.verboseLevel = app.VerboseFields ? 3 : 0;
  s.defaultEventPatternRegex = app.EventPatternRegex;
  // Limits are resolved one by one. With a maximum interval of 50ms, a maximum size of 2K and no
  // wait configured, the result is 50 ms, the default wait of 1 s, and 2048 bytes.
  const JoinLimits limits =
      JoinLimitsOr(app.EventPatternMaxInterval, app.EventPatternMaxWait, app.EventPatternMaxSize);
  s.defaultEventPatternMaxInterval = limits.interval;
  s.defaultEventPatternMaxWait = limits.wait;
  s.defaultEventPatternMaxSize = limits.size;
  s.ackWait = Instance::GetFileWaitAck();
  s.walkerMaxDepth = general.WalkerMaximumDepth;
  SetFileInputSizes(s, general);
  s.outputFactory = instance.OutputFactory;
  return s;
}

}  // namespace fernwick::environment::containers
