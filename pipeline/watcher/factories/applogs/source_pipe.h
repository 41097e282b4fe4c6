// The application-log source pipe: the events of a file found in a container volume get the source
// Prefix/Volume:path-below-the-volume (for the volume web at /r, the file /r/a/b.log with the prefix /p
// becomes /p/web:a/b.log) instead of the file's host path. A file that is not below Root keeps its source,
// with a warning. Put it right after the input: it sets the routing the input gave.
#pragma once

#include <optional>
#include <string>

#include "pipeline/origin_router.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::watcher::factories::applogs {

class SourcePipe final : public Pipe {
 public:
  SourcePipe(std::string root, std::string volume, std::string prefix)
      : Root(std::move(root)), Volume(std::move(volume)), Prefix(std::move(prefix)) {}

  // Works out the new source from the source the input reports in `conf`.
  core::Error Initialize(const Context& ctx,
                         const std::shared_ptr<const PipelineConfiguration>& conf) override;
  std::string_view Name() const override { return "app-logs-source-update"; }
  core::Result<EventPtr> Next(const Context& ctx, Source& source) override;

  const std::string Root;    // the host directory of the volume
  const std::string Volume;  // the volume's name
  const std::string Prefix;  // what the new source starts with

 private:
  std::optional<std::string> source_;  // set by Initialize when the file is below Root
  OriginRouter route_;
};

// The source of the file at `path` in the volume mounted from `root`, or nothing when `path` is not below
// `root` (a whole-path-component prefix: /r is not above /r2/x).
std::optional<std::string> VolumeSource(std::string_view root, std::string_view volume,
                                        std::string_view prefix, std::string_view path);

}  // namespace fernwick::pipeline::watcher::factories::applogs
