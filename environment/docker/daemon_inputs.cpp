// The inputs that read from the Docker daemon itself: its event stream and the configured API queries.
// Neither is collected yet; both steps leave everything as it is.
#include "environment/docker/environment.h"

namespace fernwick::environment::docker {

core::Error Environment::initDockerEventsCollection(Instance&) { return core::Error(); }

core::Error Environment::initDockerAPICollection(Instance&) { return core::Error(); }

}  // namespace fernwick::environment::docker
