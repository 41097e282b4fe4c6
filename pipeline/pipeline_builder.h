// The immutable builder of a pipeline. Every operation returns a new builder and leaves the receiver as it
// was, so one template serves many pipelines:
//
//   auto base = NewPipelineBuilder("journald").SetOutputBuilder(registry->Get(name)).AddPipe(trim);
//   FW_ASSIGN_OR_RETURN(auto pipeline, base.SetInput(input).Build());
//
// Pipes run in ascending order (negative first), in insertion order within one order. A pipe added as an
// instance is shared by every pipeline built from builders that hold it; a pipe added through a PipeBuilder
// is built anew for each pipeline.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline {

class PipelineBuilder {
 public:
  explicit PipelineBuilder(std::string name);

  PipelineBuilder AddPipe(std::shared_ptr<Pipe> pipe) const { return AddPipeWithOrder(std::move(pipe), 0); }
  PipelineBuilder AddPipeBuilder(std::shared_ptr<PipeBuilder> builder) const {
    return AddPipeBuilderWithOrder(std::move(builder), 0);
  }
  PipelineBuilder AddPipeBuilderWithOrder(std::shared_ptr<PipeBuilder> builder, int order) const;
  PipelineBuilder AddPipeWithOrder(std::shared_ptr<Pipe> pipe, int order) const;

  // Gets and initializes input, pipes and output and starts the pipeline. Errors are returned unwrapped
  // (and logged at debug level with the pipeline's name); whatever was already initialized is closed again,
  // in reverse order. Building without input or output violates a contract.
  core::Result<std::unique_ptr<Pipeline>> Build() const;

  // The output builder's name, else the output's, else (no output set) empty.
  std::string GetOutputName() const;
  bool IsOutputDevNull() const;
  PipelineBuilder Rename(std::string name) const;
  // Setting an input on a builder that has one violates a contract.
  PipelineBuilder SetInput(std::shared_ptr<Input> input) const;
  PipelineBuilder SetInputBuilder(std::shared_ptr<PipelineInputBuilder> builder) const;
  // Replaces any earlier output.
  PipelineBuilder SetOutput(std::shared_ptr<Output> output) const;
  PipelineBuilder SetOutputBuilder(std::shared_ptr<PipelineOutputBuilder> builder) const;
  // The clock the pipeline waits on (tests pass a ManualClock).
  PipelineBuilder WithClock(core::Clock& clock) const;

  const std::string& name() const { return name_; }

  // One pipe as added: an instance, or the builder of one.
  struct PipeEntry {
    int order;
    std::shared_ptr<Pipe> pipe;
    std::shared_ptr<PipeBuilder> builder;
  };
  // The pipes in the order they will run (for describing what a builder holds).
  std::vector<PipeEntry> Pipes() const;

 private:
  // Holds an instance or a builder of one.
  template <typename T, typename Builder>
  struct Slot {
    std::shared_ptr<T> instance;
    std::shared_ptr<Builder> builder;
    core::Result<std::shared_ptr<T>> Get(const char* unset) const;
  };
  using InputSlot = Slot<Input, PipelineInputBuilder>;
  using PipeSlot = Slot<Pipe, PipeBuilder>;
  using OutputSlot = Slot<Output, PipelineOutputBuilder>;

  PipelineBuilder AddPipeSlot(PipeSlot slot, int order) const;

  std::optional<InputSlot> input_;
  std::map<int, std::vector<PipeSlot>> pipes_;
  std::optional<OutputSlot> output_;
  std::string name_;
  core::Clock* clock_ = &core::SystemClock();
};

inline PipelineBuilder NewPipelineBuilder(std::string name) { return PipelineBuilder(std::move(name)); }

}  // namespace fernwick::pipeline
