// Set-ups whose inputs and per-pod factories are not part of the daemon yet: each one runs in its place in
// the start-up order and adds nothing, so that the pod watcher and the static Prometheus targets already
// work.
#include "environment/kubernetes/environment.h"

namespace fernwick::environment::kubernetes {

core::Error Environment::setupPrometheusAuto(Instance&) { return core::Error(); }

}  // namespace fernwick::environment::kubernetes
