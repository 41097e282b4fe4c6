// The per-container statistics factories: cgroup statistics, network interfaces and socket tables. None is
// collected yet; the steps leave everything as it is.
#include "environment/docker/environment.h"

namespace fernwick::environment::docker {

core::Error Environment::setupStats(Instance&) { return core::Error(); }

core::Error Environment::setupNetStats(Instance&) { return core::Error(); }

core::Error Environment::setupNetSocketTable(Instance&) { return core::Error(); }

}  // namespace fernwick::environment::docker
