// The output registry: lower-cased output names ("splunk", "devnull", "splunk::<section>", and "" for the
// default) mapped to the builders that hand out outputs. Filled once at start-up, before any pipeline is
// built, and read without a lock afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pipeline/pipe.h"

namespace fernwick::pipeline::output {

class Factory {
 public:
  virtual ~Factory() = default;
  // The builder registered under the lower-cased name; an unknown name logs a warning and gives the
  // default builder (the one under "").
  virtual std::shared_ptr<PipelineOutputBuilder> Get(std::string_view name) const = 0;
  // Registers under the lower-cased name; registering a name twice violates a contract.
  virtual void Register(std::string_view name, std::shared_ptr<PipelineOutputBuilder> builder) = 0;
};

using OutputBuilders = std::unordered_map<std::string, std::shared_ptr<PipelineOutputBuilder>>;

// A registry over `outputs`, which already holds the default builder under "".
std::shared_ptr<Factory> NewFactory(OutputBuilders outputs);

}  // namespace fernwick::pipeline::output
