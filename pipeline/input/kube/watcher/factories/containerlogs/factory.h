// The container-log factory of the pod watcher: for each container of a pod, one pipeline over its standard
// output and error. A container run by Docker goes, with the pod's settings for it, to the Docker
// container-log factory (its json-file log). A container run by CRI-O is tailed here from the directory
// the kubelet keeps for it,
//   <root>/<namespace>_<pod name>_<uid or config hash>/<container name>/<restart count>.log
// (before Kubernetes 1.14: <root>/<uid or config hash>/<container name>/), with that log's rotations and the
// previous start's log as siblings, its lines parsed as CRI log lines. Both roads end in the
// same container-log chain, so the events look alike whichever runtime runs the container.
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/watcher/factories/containerlogs/settings.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::kube::watcher::factories::containerlogs {

// What NewFactory takes; `root` holds the pod log directories, and `annotations` has no source (a CRI-O
// container's default source is its path).
struct FactorySettings : pipeline::watcher::factories::containerlogs::ContainerLogSettings {
  std::shared_ptr<pipeline::watcher::Factory> dockerFactory;  // serves the Docker-run containers
};

// Never fails; the live container pipelines are recorded in the rate kube_container_logs_handlers_rate.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(FactorySettings settings,
                                                                     core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::kube::watcher::factories::containerlogs
