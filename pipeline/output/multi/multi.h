// The multi output, for pipelines whose events each name their own output (process statistics, Kubernetes
// events and objects): an event goes to the default output when its Output annotation is empty or names
// the default exactly, and otherwise to the output built, on first use, from the registry for that exact
// name. A name whose build fails is warned about once and routed to the default from then on.
#pragma once

#include <memory>
#include <string>

#include "pipeline/output/factory.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::output::multi {

std::shared_ptr<Output> New(std::string default_output, std::shared_ptr<Factory> factory);

}  // namespace fernwick::pipeline::output::multi
