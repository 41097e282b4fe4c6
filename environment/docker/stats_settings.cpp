/*
 * Gives the statistics set-ups one way to publish their switch as a counter and one way to begin a
 * pipeline with a named output and the instance's clock, handed back unbuilt for the caller to go
 * on with.
 */
#include "environment/docker/stats_settings.h"

#include "core/contract/contract.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"

namespace fernwick::environment::docker {

bool StatsEnabled(const std::string& counter, bool on, const char* off) {
  core::metrics::GetCounter(counter)->Store(on ? 1 : 0);
  if (!on) core::log::Debug().Printf("{}", off);
  return on;
}

pipeline::PipelineBuilder StatsPipelineBuilder(Instance& instance, std::string name,
                                               const std::string& output) {
  // The registry is dereferenced right below, so a missing one stops here.
  core::contract::NotNil(instance.OutputFactory.get());
  return pipeline::NewPipelineBuilder(std::move(name))
      .SetOutputBuilder(instance.OutputFactory->Get(output))
      .WithClock(instance.clock());
}

}  // namespace fernwick::environment::docker
