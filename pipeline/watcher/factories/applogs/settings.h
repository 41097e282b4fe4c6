// The settings of an application-log factory, whichever runtime's volumes it reads: where the volumes lie,
// how their files are walked and read, and the defaults an entry's own settings override.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/regexp.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/factories/defaults.h"

namespace fernwick::pipeline::watcher::factories::applogs {

// Read-only once a factory is made. An entry's own setting wins over a default.
struct AppLogSettings : FileInputDefaults, LimitDefaults {
  std::string product;  // the environment type; starts the sources ("/docker/logs/...")
  PipelineBuilder pipelineBuilder{""};
  std::string root;  // prefix of the volumes' host paths
  std::shared_ptr<input::file::db::AckDB> db;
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

}  // namespace fernwick::pipeline::watcher::factories::applogs
