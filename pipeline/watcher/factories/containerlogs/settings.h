// The settings of a container-log factory, whichever runtime writes the logs: the chain's defaults, where
// the logs are and how they are read, the template of their pipelines and the limits a container may set.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/factories/containerlogs/chain.h"
#include "pipeline/watcher/factories/defaults.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {

// Read-only once a factory is made.
struct ContainerLogSettings : FileInputDefaults, LimitDefaults {
  // The join and escape-stripping defaults of the container-log chain.
  containerlogs::Pipeline Pipeline;
  std::string product;  // the environment type; names default sources
  PipelineBuilder pipelineBuilder{""};
  std::string root;  // where the runtime keeps the logs
  std::shared_ptr<input::file::db::AckDB> ackDb;
  EventFields fields;  // base fields
  EventAnnotations annotations;
  core::Duration pollingInterval{};
  bool verboseFields = false;
  std::shared_ptr<output::Factory> outputFactory;
  core::Duration ackWait{};
};

}  // namespace fernwick::pipeline::watcher::factories::containerlogs
