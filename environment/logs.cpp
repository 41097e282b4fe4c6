// Host log files: one directory watcher per [input.files::<name>] section, every file of a section tailed by
// a pipeline built from one prepared builder.
//
// Pipes that keep state per stream of lines (the join, sampling) are added as builders, so each file's
// pipeline gets its own: a pipe shared by the files of a section would join lines of different files.
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/timelayout.h"
#include "environment/instance.h"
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

constexpr core::Duration kJoinMaxInterval = 100ms;
constexpr core::Duration kJoinMaxWait = 1s;
constexpr int64_t kJoinMaxSize = 102400;
// How long the end of a line waits for the rest of it when its writer flushed it in pieces, unless the
// section says: stdio flushes blocks whatever the line boundaries, and the pieces of one line come
// microseconds to tens of milliseconds apart. Only the last piece of a writer that stops in the middle of
// a line waits this long to go out.
constexpr core::Duration kUnfinishedLineWait = 1s;

// The join limits from [pipe.join]; each one it leaves unset keeps its default (zero would turn joining off).
struct JoinLimits {
  core::Duration interval = kJoinMaxInterval;
  core::Duration wait = kJoinMaxWait;
  int64_t size = kJoinMaxSize;
};

JoinLimits JoinSettings(const configuration::Configuration& c) {
  JoinLimits limits;
  if (!c.PipeJoin) return limits;
  if (c.PipeJoin->MaxInterval != core::Duration::zero()) limits.interval = c.PipeJoin->MaxInterval;
  if (c.PipeJoin->MaxWait != core::Duration::zero()) limits.wait = c.PipeJoin->MaxWait;
  if (c.PipeJoin->MaxSize.bytes() != 0) limits.size = static_cast<int64_t>(c.PipeJoin->MaxSize.bytes());
  return limits;
}

// The builder of every file pipeline of one section: trim, join, field extraction, event time, sampling, the
// section's and the global time correction, the section's and the global throughput limit.
pipeline::PipelineBuilder HostFilesPipeline(Instance& instance, const std::string& name,
                                            const Configuration_InputFiles& section) {
  core::Clock& clock = instance.clock();
  pipeline::PipelineBuilder b = pipeline::NewPipelineBuilder("files-watcher:" + name)
                                    .SetOutputBuilder(instance.OutputFactory->Get(section.Output));
  b = b.AddPipe(pipeline::NewTrimPipe(false, true, "\r\n"));
  if (section.EventPattern) {
    const JoinLimits join = JoinSettings(instance.Configuration);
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
    namespace dir = pipeline::input::file::dir;
    dir::Watcher::Settings settings;
    settings.name = name;
    settings.tailPolling = section.PollingInterval;
    settings.walkPolling = section.WalkingInterval;
    settings.verboseLevel = section.VerboseFields ? 3 : 0;
    settings.ackWait = GetFileWaitAck();
    settings.bufferSize = static_cast<int64_t>(general.FileInputBufferSize.bytes());
    settings.maxLineSize = static_cast<int64_t>(general.FileInputLineMaxSize.bytes());
    settings.checksumSize = static_cast<int64_t>(general.FileInputChecksumSize.bytes());
    settings.unfinishedLineWait = section.UnfinishedLineWait.value_or(kUnfinishedLineWait);
    dir::WalkerOptions walk;
    walk.root = section.Path;
    walk.glob = section.Glob;
    walk.match = section.Match;
    walk.recursive = section.Recursive;
    walk.maxDepth = general.WalkerMaximumDepth;
    std::shared_ptr<dir::Watcher> watcher =
        dir::StartWatcher(std::move(settings), HostFilesPipeline(*this, name, section), std::move(walk), AckDB,
                          BaseFields, annotations, clock());
    AddCloser(100, "logs:" + name, [watcher] { return watcher->Close(); });
  }
  return {};
}

}  // namespace fernwick::environment
