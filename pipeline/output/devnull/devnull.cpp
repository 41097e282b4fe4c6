/*
 * A function-local static, initialized thread-safely on the first Build, backs the output that
 * later builds share, whichever builder they go through.
 */
#include "pipeline/output/devnull/devnull.h"

namespace fernwick::pipeline::output::devnull {

core::Result<std::shared_ptr<pipeline::Output>> Builder::Build() {
  static const auto instance = std::make_shared<Output>();
  return std::shared_ptr<pipeline::Output>(instance);
}

std::shared_ptr<PipelineOutputBuilder> NewBuilder() { return std::make_shared<Builder>(); }

}  // namespace fernwick::pipeline::output::devnull
