#include "pipeline/input/docker/watcher/factories/applogs/factory.h"

#include <atomic>
#include <vector>

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/timelayout.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/input/file/dir/walker.h"
#include "pipeline/input/file/dir/watcher.h"
#include "core/duration.h"
#include "pipeline/pipes/builder_func.h"
#include "pipeline/pipes/extract_fields/extract_fields.h"
#include "pipeline/pipes/hashing/hashing.h"
#include "pipeline/pipes/join/join.h"
#include "pipeline/pipes/override/override.h"
#include "pipeline/pipes/replace/replace.h"
#include "pipeline/pipes/sampling/sampling.h"
#include "pipeline/template_string.h"
#include "pipeline/time_extract.h"
#include "pipeline/trim.h"
#include "pipeline/watcher/factories/applogs/source_pipe.h"

namespace fernwick::pipeline::input::docker::watcher::factories::applogs {
namespace {

using namespace std::chrono_literals;
using client::ContainerInfo;
using pipeline::watcher::Handler;

// The settings of an entry, printed for the trace line.
std::string EntryText(const DefinitionApplicationLogs& e) {
  const auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("<nil>"); };
  const auto re = [](const std::optional<core::Regexp>& v) { return v ? v->String() : std::string("<nil>"); };
  const auto flag = [](const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "<nil>"; };
  return fmt::format("{{Name:{} Glob:{} Match:{} Recursive:{} Output:{} Disabled:{} Source:{} Index:{} Type:{} "
                     "EventPattern:{}}}",
                     opt(e.Name), opt(e.Glob), re(e.Match), flag(e.Recursive), opt(e.Output), flag(e.Disabled),
                     opt(e.Source), opt(e.Index), opt(e.Type), re(e.EventPattern));
}

class Factory final : public pipeline::watcher::Factory {
 public:
  Factory(FactorySettings settings, core::Clock& clock)
      : s_(std::move(settings)),
        fields_(s_.fields.Clone()),
        clock_(clock),
        mRate_(core::metrics::GetRate("docker_app_logs_handlers_rate")) {}

  std::string_view Name() const override { return "app_logs"; }

  core::Result<std::unique_ptr<Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    const auto* info = dynamic_cast<const ContainerInfo*>(object.get());
    if (info == nullptr) return core::Error("invalid type");
    const Definition& definition = info->GetConfiguration();
    if (definition.Volume.empty()) return std::unique_ptr<Handler>();
    core::log::Debug().Printf("found {} app logs configurations for {}", definition.Volume.size(), info->ID);
    // Looked at before any watcher starts, so that none has to be stopped again.
    for (const auto& entry : definition.Volume) {
      if (entry.second.Logs.Disabled.value_or(false)) {
        core::log::Debug().Printf("disabled for {}", info->ID);
        return std::unique_ptr<Handler>();
      }
    }
    std::vector<std::shared_ptr<StreamCloser>> watchers;
    for (const auto& entry : definition.Volume) {
      const DefinitionApplicationLogs& logs = entry.second.Logs;
      if (core::log::TraceEnabled()) {
        core::log::Trace().Printf("looking at {} for {}", EntryText(logs), info->ID);
      }
      if (!logs.Name) continue;
      if (std::shared_ptr<StreamCloser> w = setupEntry(*info, logs)) watchers.push_back(std::move(w));
    }
    if (watchers.empty()) return std::unique_ptr<Handler>();
    const int64_t n = static_cast<int64_t>(watchers.size());
    mRate_->Value(mHelperV_->fetch_add(n) + n);
    return pipeline::watcher::HandlerFrom(fmt::format("docker_app_logs({})", info->ID), std::move(watchers),
                                         [n, live = mHelperV_, rate = mRate_] { rate->Value(live->fetch_sub(n) - n); });
  }

 private:
  std::shared_ptr<StreamCloser> setupEntry(const ContainerInfo& info, const DefinitionApplicationLogs& logs) {
    const std::string& name = *logs.Name;
    core::log::Debug().Printf("need watcher {}", info.ID);
    const std::string glob = logs.Glob ? *logs.Glob : s_.defaultGlob;
    const bool recursive = logs.Recursive.value_or(false);
    const std::optional<core::Regexp>& pattern = logs.EventPattern ? logs.EventPattern : s_.defaultEventPatternRegex;

    const client::MountInfo* mount = nullptr;
    for (const client::MountInfo& m : info.Mounts) {
      if (m.Name == name) {
        mount = &m;
        break;
      }
    }
    if (mount == nullptr) {
      core::log::Warn().Printf("volume is not attached with name {} to container {}", name, info.ID);
      return nullptr;
    }
    const std::string volume_dir = core::filepath::Join(s_.root, mount->Source);
    // The mount's path comes from the daemon's record; joined to the root it must stay below it.
    if (!s_.root.empty() && !file::dir::RelativePath(s_.root, volume_dir)) {
      core::log::Warn().Printf("volume {} of container {} is at {}, outside of {}", name, info.ID, mount->Source,
                               s_.root);
      return nullptr;
    }

    EventFields fields = fields_.Clone();
    fields.Merge(info.Fields);

    EventAnnotations annotations = s_.annotations;
    if (logs.Source) annotations.Source = *logs.Source;
    annotations.Source = TemplateString(annotations.Source, {&fields}, annotations.Host, nullptr, true);
    if (logs.Index) annotations.Index = *logs.Index;
    if (logs.Type) annotations.Type = *logs.Type;
    annotations.Type = TemplateString(annotations.Type, {&fields}, annotations.Host, nullptr, true);

    PipelineBuilder builder = s_.pipelineBuilder;
    if (logs.Output) builder = builder.SetOutputBuilder(s_.outputFactory->Get(*logs.Output));
    if (!builder.IsOutputDevNull()) builder = addPipes(std::move(builder), info, logs, pattern, volume_dir, fields);

    file::dir::Watcher::Settings settings;
    settings.name = name;
    settings.tailPolling = s_.defaultPollingInterval;
    settings.walkPolling = s_.defaultWalkingInterval;
    settings.verboseLevel = s_.verboseLevel;
    settings.relativeFilePath = true;
    settings.ackWait = s_.ackWait;
    settings.bufferSize = s_.defaultFileInputBufferSize;
    settings.maxLineSize = s_.defaultFileInputLineMaxSize;
    settings.checksumSize = s_.defaultFileInputChecksumSize;
    file::dir::WalkerOptions walk;
    walk.root = volume_dir;
    walk.glob = glob;
    walk.match = logs.Match;
    walk.recursive = recursive;
    walk.hardlinks = s_.hardlinks;
    walk.hardlinksPath = s_.hardlinksPath;
    walk.maxDepth = s_.walkerMaxDepth;
    walk.beneathRoot = true;
    walk.skipCompressed = true;
    return file::dir::StartWatcher(std::move(settings), std::move(builder), std::move(walk), s_.db, fields,
                                   std::move(annotations), clock_);
  }

  // The pipes of an entry whose events go somewhere; `fields` gain volume_name when the source pipe is not
  // used.
  PipelineBuilder addPipes(PipelineBuilder b, const ContainerInfo& info, const DefinitionApplicationLogs& logs,
                           const std::optional<core::Regexp>& pattern, const std::string& volume_dir,
                           EventFields& fields) {
    const std::string& name = *logs.Name;
    if (b.GetOutputName() == "splunk") {
      // One per file's pipeline: it works out the source from the file its pipeline reads.
      b = b.AddPipeBuilder(pipes::NewBuilderFunc(
          [volume_dir, name, prefix = core::filepath::Join("/" + s_.product, "logs")]()
              -> core::Result<std::shared_ptr<Pipe>> {
            return std::shared_ptr<Pipe>(
                std::make_shared<pipeline::watcher::factories::applogs::SourcePipe>(volume_dir, name, prefix));
          }));
    } else {
      fields.V.insert_or_assign("volume_name", name);
    }
    if (pattern) {
      core::log::Debug().Printf(
          "creating join pipe with regexp {} (max interval {}, max wait {}, max size {}) for {} - container {}",
          pattern->String(), core::FormatDuration(s_.defaultEventPatternMaxInterval),
          core::FormatDuration(s_.defaultEventPatternMaxWait), s_.defaultEventPatternMaxSize, name, info.ID);
      b = b.AddPipeBuilder(pipes::join::NewBuilder(*pattern, s_.defaultEventPatternMaxInterval,
                                                   s_.defaultEventPatternMaxWait, s_.defaultEventPatternMaxSize,
                                                   clock_));
    } else {
      core::log::Debug().Printf("event pattern regexp is null for {} - container {}", name, info.ID);
    }
    b = b.AddPipe(NewTrimPipe(false, true, "\r\n"));
    for (const auto& rule : logs.Replace) {
      if (!rule.second.Search) continue;
      b = b.AddPipe(pipes::replace::NewReplacePipe(*rule.second.Search, rule.second.Val.value_or("")));
    }
    if (logs.Extraction) {
      core::log::Debug().Printf("adding extraction pipe with {} for {}", logs.Extraction->String(), info.ID);
      b = b.AddPipe(pipes::extract_fields::NewExtractFieldsPipe(*logs.Extraction));
    }
    if (logs.TimestampField) {
      const std::string layout = logs.TimestampFormat ? *logs.TimestampFormat : std::string(core::kRFC3339Nano);
      const core::Zone zone = logs.TimestampLocation ? *logs.TimestampLocation : core::Zone::Local();
      b = b.AddPipe(NewTimeExtractPipe(*logs.TimestampField, layout, zone, 1s, logs.TimestampSetMonth.value_or(false),
                                       logs.TimestampSetDay.value_or(false), clock_));
    }
    for (const auto& rule : logs.Hashing) {
      if (!rule.second.Match) continue;
      b = b.AddPipe(pipes::hashing::NewHashingPipe(*rule.second.Match, rule.second.Function.value_or("")));
    }
    if (!logs.Override.empty()) {
      std::vector<pipes::override::Pattern> patterns;
      for (const auto& rule : logs.Override) {
        patterns.push_back({rule.second.Match, rule.second.Type.value_or(""), rule.second.Source.value_or(""),
                            rule.second.Index.value_or("")});
      }
      b = b.AddPipe(pipes::override::NewOverridePipe(std::move(patterns)));
    }
    const int percent = logs.Sampling.Percent ? *logs.Sampling.Percent : s_.defaultSamplingPercent;
    const std::optional<core::Regexp>& key = logs.Sampling.Key ? logs.Sampling.Key : s_.defaultSamplingKey;
    if (percent > 0 && percent < 100) {
      core::Result<std::shared_ptr<Pipe>> check = pipes::sampling::NewPipe(percent, key, clock_);
      if (check.ok()) {
        b = b.AddPipeBuilder(pipes::sampling::NewPipeBuilder(percent, key, clock_));
      } else {
        core::log::Warn().Printf("failed to create sampling pipe for {} - container {}. {}", name, info.ID,
                                 check.error());
      }
    }
    return AddTimeAndThruputPipes(std::move(b), info.ID + ":" + name, logs, s_, clock_);
  }

  FactorySettings s_;
  const EventFields fields_;
  core::Clock& clock_;
  // Shared with the handlers' on-close actions, which may run on any task.
  const std::shared_ptr<std::atomic<int64_t>> mHelperV_ = std::make_shared<std::atomic<int64_t>>(0);
  core::metrics::Rate* mRate_;
};

}  // namespace

core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(FactorySettings settings, core::Clock& clock) {
  return std::shared_ptr<pipeline::watcher::Factory>(std::make_shared<Factory>(std::move(settings), clock));
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::applogs
