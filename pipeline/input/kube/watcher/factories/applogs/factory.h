// The application-log factory of the pod watcher: log files that applications write into their pod's
// volumes. A pod's annotations name volume entries (the pod-level Definition::Volume); for each volume
// directory on the node that entries name, one directory watcher follows the files they select, each file
// through a pipeline of its own, built by the first entry, by name, that selects it. A pod gets at most
// kMaxEntriesPerObject entries.
//
// Where a volume lies on the node:
//   emptyDir               <kubeletRoot>/pods/<uid or config hash>/volumes/kubernetes.io~empty-dir/<name>
//   hostPath               <root>/<host path>
//   persistentVolumeClaim  <kubeletRoot>/pods/<uid>/volumes/<plugin>/<bound volume name>
// The names taken from the pod must each be one path segment, and the directory is resolved below its root
// (the kubelet root, or the host root for a host path) without following a link out of it. The walk of a
// volume is confined to the volume, as for the volumes of Docker containers.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/watcher/factories/applogs/settings.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::kube::watcher::factories::applogs {

// What NewFactory takes; `root` is the host root under which host paths are found.
struct FactorySettings : pipeline::watcher::factories::applogs::AppLogSettings {
  std::shared_ptr<client::Client> kubeClient;  // completes claim volumes, through its cache
  std::string kubeletRoot;                     // holds the kubelet's per-pod directories
};

// Fails only on a walking interval that is not positive; the live volume watchers are recorded in the rate
// kube_app_logs_handlers_rate.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(FactorySettings settings,
                                                                     core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::kube::watcher::factories::applogs
