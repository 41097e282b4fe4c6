// The application-log factory of the Docker container watcher: log files that applications write into
// their container's volumes. A container's labels name volume entries (Definition::Volume); for each
// entry whose volume is mounted, one directory watcher follows the matching files of the volume's host
// directory, each file through a pipeline of its own.
//
// A volume is written by the container's author, so its walk is confined to it: a symbolic link is
// followed only when it resolves below the volume's directory (the same for the directories on a file's
// way), only regular files are tailed, and compressed rotations (".gz") are never read as text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/regexp.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/watcher/factories/defaults.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher::factories::applogs {

// What NewFactory takes; read-only once the factory is made. An entry's own setting wins over a default.
struct FactorySettings : FileInputDefaults, LimitDefaults {
  std::string product;  // the environment type; starts the sources ("/docker/logs/...")
  PipelineBuilder pipelineBuilder{""};
  std::string root;  // prefix of the volumes' host paths
  std::shared_ptr<file::db::AckDB> db;
  EventFields fields;  // base fields
  EventAnnotations annotations;
  bool hardlinks = false;
  std::string hardlinksPath;
  std::string defaultGlob;
  core::Duration defaultPollingInterval{};
  core::Duration defaultWalkingInterval{};
  int verboseLevel = 0;
  std::optional<core::Regexp> defaultEventPatternRegex;
  core::Duration defaultEventPatternMaxInterval{};
  core::Duration defaultEventPatternMaxWait{};
  int64_t defaultEventPatternMaxSize = 0;
  core::Duration ackWait{};
  int walkerMaxDepth = 16;
  std::shared_ptr<output::Factory> outputFactory;
};

// Never fails; the live volume watchers are recorded in the rate docker_app_logs_handlers_rate.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(FactorySettings settings,
                                                                     core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::docker::watcher::factories::applogs
