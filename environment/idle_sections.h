// Sections that the configuration holds and this run never acts on: a user who wrote one expects data from
// it, so each is named once at start-up with the reason, where it would otherwise do nothing silently.
#pragma once

#include <string>

#include "configuration/configuration.h"

namespace fernwick::environment {

// Logs one warning for each enabled section that an environment of `type` does not run.
void WarnIdleSections(const configuration::Configuration& c, const std::string& type);

}  // namespace fernwick::environment
