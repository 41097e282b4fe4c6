// Host log files: one directory watcher per [input.files::<name>] section, every file of a section tailed by
// a pipeline built from one prepared builder.
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/instance.h"
#include "pipeline/input/file/dir/watcher.h"

namespace fernwick::environment {

namespace {

pipeline::PipelineBuilder HostFilesPipeline(const Instance& instance, const std::string& name,
                                            const configuration::Configuration_InputFiles& section) {
  return pipeline::NewPipelineBuilder("files-watcher:" + name)
      .SetOutputBuilder(instance.OutputFactory->Get(section.Output));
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
