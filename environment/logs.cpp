// Host log files: one directory watcher per [input.files::<name>] section, every file of a section tailed by
// a pipeline built from one prepared builder.
//
// Pipes that keep state per stream of lines (the join, sampling) are added as builders, so each file's
// pipeline gets its own: a pipe shared by the files of a section would join lines of different files.
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/timelayout.h"
#include "environment/instance.h"
#include "environment/join_limits.h"
#include "environment/limit_pipes.h"
#include "pipeline/input/file/dir/watcher.h"
#include "pipeline/pipes/builder_func.h"
#include "pipeline/pipes/extract_fields/extract_fields.h"
#include "pipeline/pipes/join/join.h"
#include "pipeline/time_extract.h"
#include "pipeline/trim.h"

namespace fernwick::environment {

namespace {

using namespace std::chrono_literals;
using configuration::Configuration_InputFiles;
using pipeline::pipes::NewBuilderFunc;

// The builder of every file pipeline of one section: trim, join, field extraction, event time, sampling, the
// section's and the global time correction, the section's and the global throughput limit.
pipeline::PipelineBuilder HostFilesPipeline(Instance& instance, const std::string& name,
                                            const Configuration_InputFiles& section) {
  core::Clock& clock = instance.clock();
  pipeline::PipelineBuilder b = pipeline::NewPipelineBuilder("files-watcher:" + name)
                                    .SetOutputBuilder(instance.OutputFactory->Get(section.Output));
  b = b.AddPipe(pipeline::NewTrimPipe(false, true, "\r\n"));
  if (section.EventPattern) {
    const JoinLimits join = JoinLimitsOf(instance.Configuration);
    b = b.AddPipeBuilder(
        pipeline::pipes::join::NewBuilder(*section.EventPattern, join.interval, join.wait, join.size, clock));
  }
  if (section.Extraction) {
    b = b.AddPipeBuilder(
        NewBuilderFunc([r = *section.Extraction]() -> core::Result<std::shared_ptr<pipeline::Pipe>> {
          return pipeline::pipes::extract_fields::NewExtractFieldsPipe(r);
        }));
  }
  if (!section.TimestampField.empty()) {
    const std::string layout =
        section.TimestampFormat.empty() ? std::string(core::kRFC3339Nano) : section.TimestampFormat;
    const core::Zone location = section.TimestampLocation ? *section.TimestampLocation : core::Zone::Local();
    b = b.AddPipeBuilder(NewBuilderFunc([field = section.TimestampField, layout, location,
                                         month = section.TimestampSetMonth, day = section.TimestampSetDay,
                                         &clock]() -> core::Result<std::shared_ptr<pipeline::Pipe>> {
      return pipeline::NewTimeExtractPipe(field, layout, location, 1s, month, day, clock);
    }));
  }
  return AddLimitPipes(instance, std::move(b), name,
                       {.SamplingPercent = section.SamplingPercent,
                        .SamplingKey = section.SamplingKey,
                        .TooOld = section.TooOldEvents,
                        .TooNew = section.TooNewEvents,
                        .ThruputPerSecond = section.ThruputPerSecond});
}

}  // namespace

core::Error Instance::InitLogs() {
  core::metrics::Counter* enabled = core::metrics::GetCounter(Type + "_host_logs_enabled");
  if (Configuration.InputFiles.empty()) {
    core::log::Debug().Printf("logs collection is disabled");
    enabled->Store(0);
    return {};
  }
  enabled->Store(static_cast<int64_t>(Configuration.InputFiles.size()));
  const configuration::Configuration_General& general = *Configuration.General;
  for (const auto& [name, section] : Configuration.InputFiles) {
    if (section.Disabled) continue;
    pipeline::EventAnnotations annotations;
    annotations.Source = section.Source;
    annotations.Type = section.Type;
    annotations.Index = section.Index;
    annotations.Host = Annotations.Host;
    core::Result<std::shared_ptr<pipeline::input::file::dir::Watcher>> watcher =
        pipeline::input::file::dir::NewWatcher(
            name, HostFilesPipeline(*this, name, section), section.Path, section.Glob, section.Match,
            section.Recursive,
            /*hardlinks=*/false, /*hardlinksPath=*/"", section.PollingInterval, section.WalkingInterval,
            AckDB, section.VerboseFields ? 3 : 0, /*relativeFilePath=*/false, BaseFields, annotations,
            GetFileWaitAck(), static_cast<int64_t>(general.FileInputBufferSize.bytes()),
            static_cast<int64_t>(general.FileInputLineMaxSize.bytes()), general.WalkerMaximumDepth,
            static_cast<int64_t>(general.FileInputChecksumSize.bytes()), clock());
    if (!watcher.ok()) return core::Errorf("failed to craete watcher. {}", watcher.error());
    AddCloser(100, "logs:" + name, [w = *watcher] { return w->Close(); });
  }
  return {};
}

}  // namespace fernwick::environment
