// The application-log factory of the Docker container watcher: log files that applications write into
// their container's volumes. A container's labels name volume entries (Definition::Volume); for each host
// directory of a mounted volume that entries name, one directory watcher follows the files they select,
// each file through a pipeline of its own, built by the first entry, by name, that selects it.
//
// A volume is written by the container's author, so its walk is confined to it: a symbolic link is
// followed only when it resolves below the volume's directory (the same for the directories on a file's
// way), only regular files are tailed, and compressed rotations (".gz") are never read as text.
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/watcher/factories/applogs/settings.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher::factories::applogs {

// Never fails; the live volume watchers are recorded in the rate docker_app_logs_handlers_rate.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    pipeline::watcher::factories::applogs::AppLogSettings settings, core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::docker::watcher::factories::applogs
