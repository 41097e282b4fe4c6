// The container-log factory of the Docker container watcher: for each container, one pipeline that tails
// the container's json-file log and its rotated siblings (<root>/<id>/<id>-json.log[.N]), parses Docker's
// JSON lines and runs the container-log chain with the container's own settings (its labels, or the pod's
// for the Docker-run containers of a Kubernetes pod).
//
// Pipes, in order: what the environment put on the builder (the join of line pieces), the JSON parser, the
// chain of the container's definition, the per-stream source pipe, the override pipes, the container's own
// time correction and throughput limit, then the global pipes the environment placed at order 100. With the
// discard output ("devnull") only the last three kinds stay: the log is still read, so its stored
// position still advances.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/watcher/factories/containerlogs/settings.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs {

// Never fails; the live handlers are recorded in the rate docker_container_logs_handlers_rate. The clock is
// what the inputs and pipes wait and stamp by. `default_log_driver`, the engine's log driver of containers
// that name none (empty when not known), is taken for a container gone before anything of it could be read.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    pipeline::watcher::factories::containerlogs::ContainerLogSettings settings,
    core::Clock& clock = core::SystemClock(), std::string default_log_driver = "");

}  // namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs
