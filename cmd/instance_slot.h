// The process-wide slot holding the environment instance once the monitor road has built it, for the
// diagnostics archive, which may run on a signal at any moment.
#pragma once

#include <memory>

#include "environment/instance.h"

namespace fernwick::cmd {

void PublishInstance(std::shared_ptr<environment::Instance> instance);
// The instance, or nothing before the monitor road built it.
std::shared_ptr<environment::Instance> CurrentInstance();

}  // namespace fernwick::cmd
