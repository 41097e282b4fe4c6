/*
 * Builds the bare pipeline template for statistics, checking the output factory first because the
 * output is looked up during the call and not when a pipeline is built.
 */
#include "environment/containers/stats_settings.h"

#include "core/contract/contract.h"

namespace fernwick::environment::containers {

pipeline::PipelineBuilder StatsPipelineBuilder(Instance& instance, std::string name,
                                               const std::string& output) {
  core::contract::NotNil(instance.OutputFactory.get());
  return pipeline::NewPipelineBuilder(std::move(name))
      .SetOutputBuilder(instance.OutputFactory->Get(output))
      .WithClock(instance.clock());
}

}  // namespace fernwick::environment::containers
