// The threads builder: holds a fixed set of prepared (initialized) writers of one output section and hands
// one of them, picked at random and wrapped by NopCloser, to each pipeline. Its own Close, at shutdown,
// closes all writers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/pipe.h"

namespace fernwick::pipeline::output {

class ThreadsBuilder final : public PipelineOutputBuilder {
 public:
  ThreadsBuilder(std::string name, std::vector<std::shared_ptr<Output>> outputs);

  core::Result<std::shared_ptr<Output>> Build() override;
  std::string_view Name() const override { return name_; }
  // Closes every writer, all at once, so that each flushes whatever the others do; returns the first
  // error in list order.
  core::Error Close() override;
  void StopWaiting() override;

 private:
  const std::string name_;
  const std::vector<std::shared_ptr<Output>> outputs_;
};

std::shared_ptr<ThreadsBuilder> NewThreadsBuilder(std::string name,
                                                  std::vector<std::shared_ptr<Output>> outputs);

}  // namespace fernwick::pipeline::output
