// What the log set-ups of the Docker and the Kubernetes environments share: the template of a log
// factory's pipelines, a section's routing, and the settings of the Docker container-log factory.
#pragma once

#include <string>

#include "environment/instance.h"
#include "pipeline/event_annotations.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/factories/applogs/settings.h"
#include "pipeline/watcher/factories/containerlogs/settings.h"
#include "pipeline/watcher/factories/defaults.h"

namespace fernwick::environment::containers {

// [general], or its defaults when the section is absent.
const configuration::Configuration_General& General(const Instance& instance);

// The template of a log factory's pipelines: the join of the pieces the file reader delivered apart (at
// order 0, so before the factory's own pipes), the output named `output`, and the global time correction
// and throughput limit at order 100, after every pipe of the factory.
pipeline::PipelineBuilder LogPipelineBuilder(Instance& instance, std::string name, const std::string& output);

// A section's source, type and index with the instance's host.
pipeline::EventAnnotations SectionAnnotations(const Instance& instance, const std::string& source,
                                              const std::string& type, const std::string& index);

// The file-reading sizes of [general].
void SetFileInputSizes(pipeline::watcher::factories::FileInputDefaults& sizes,
                       const configuration::Configuration_General& general);

// The file-reading sizes of [general] and the limits containers may override, from [input.files].
void SetFileInputDefaults(pipeline::watcher::factories::FileInputDefaults& sizes,
                          pipeline::watcher::factories::LimitDefaults& limits,
                          const configuration::Configuration_General& general,
                          const configuration::Configuration_InputContainerFiles& files);

// The container-log factories' settings from [input.files] (which must be present), [pipe.join] and
// the enabled [pipe.join::] sections, with the file-reading sizes of [general].
pipeline::watcher::factories::containerlogs::ContainerLogSettings ContainerLogsSettings(Instance& instance);

// The application-log factories' settings from [input.app_logs] (which must be present), with the
// file-reading sizes of [general]; the limits containers may override are left unset.
pipeline::watcher::factories::applogs::AppLogSettings ApplicationLogsSettings(Instance& instance);

}  // namespace fernwick::environment::containers
