/*
 * Setters copy the builder and fill a slot in the copy; nothing is constructed or initialized
 * until Build. Build then resolves the slots in the order input, pipes, output, initializing each
 * before it resolves the next, because the pipes need the configuration that the input's
 * Initialize returns. What is ready gathers in a PipelineParts, which goes to StartPipeline on
 * success and tells CloseInitialized what to undo on failure.
 */
#include "pipeline/pipeline_builder.h"

#include "core/contract/contract.h"
#include "core/log/log.h"
#include "pipeline/pipeline.h"

namespace fernwick::pipeline {

// An instance wins over a builder. A slot that was set with a null pointer holds neither, so it
// passes the has_value contracts in Build and ends here as an ordinary error with the text
// `unset`.
template <typename T, typename Builder>
core::Result<std::shared_ptr<T>> PipelineBuilder::Slot<T, Builder>::Get(const char* unset) const {
  if (instance) return instance;
  if (builder) return builder->Build();
  return core::Error(unset);
}

// Order 0 starts with an empty list, over which the loops in Pipes and Build simply pass.
PipelineBuilder::PipelineBuilder(std::string name) : name_(std::move(name)) { pipes_[0]; }

std::vector<PipelineBuilder::PipeEntry> PipelineBuilder::Pipes() const {
  std::vector<PipeEntry> entries;
  for (const auto& [order, slots] : pipes_) {
    for (const PipeSlot& slot : slots) entries.push_back(PipeEntry{order, slot.instance, slot.builder});
  }
  return entries;
}

// The copy duplicates the map and its lists but shares the pipes and builders they point to, so
// two builders derived from one base can each add to order 0 without seeing the other's addition.
PipelineBuilder PipelineBuilder::AddPipeSlot(PipeSlot slot, int order) const {
  PipelineBuilder b = *this;
  b.pipes_[order].push_back(std::move(slot));
  return b;
}

PipelineBuilder PipelineBuilder::AddPipeBuilderWithOrder(std::shared_ptr<PipeBuilder> builder,
                                                         int order) const {
  return AddPipeSlot(PipeSlot{nullptr, std::move(builder)}, order);
}

PipelineBuilder PipelineBuilder::AddPipeWithOrder(std::shared_ptr<Pipe> pipe, int order) const {
  return AddPipeSlot(PipeSlot{std::move(pipe), nullptr}, order);
}

// Asks the builder for its name without building the output, so Build can put the name into the
// context before the input and pipes are initialized.
std::string PipelineBuilder::GetOutputName() const {
  if (!output_) return "";
  if (output_->builder) return std::string(output_->builder->Name());
  return output_->instance ? std::string(output_->instance->Name()) : "";
}

bool PipelineBuilder::IsOutputDevNull() const { return output_ && GetOutputName() == "devnull"; }

PipelineBuilder PipelineBuilder::Rename(std::string name) const {
  PipelineBuilder b = *this;
  b.name_ = std::move(name);
  return b;
}

PipelineBuilder PipelineBuilder::SetInput(std::shared_ptr<Input> input) const {
  core::contract::True(!input_.has_value());
  PipelineBuilder b = *this;
  b.input_ = InputSlot{std::move(input), nullptr};
  return b;
}

PipelineBuilder PipelineBuilder::SetInputBuilder(std::shared_ptr<PipelineInputBuilder> builder) const {
  core::contract::True(!input_.has_value());
  PipelineBuilder b = *this;
  b.input_ = InputSlot{nullptr, std::move(builder)};
  return b;
}

PipelineBuilder PipelineBuilder::SetOutput(std::shared_ptr<Output> output) const {
  PipelineBuilder b = *this;
  b.output_ = OutputSlot{std::move(output), nullptr};
  return b;
}

PipelineBuilder PipelineBuilder::SetOutputBuilder(std::shared_ptr<PipelineOutputBuilder> builder) const {
  PipelineBuilder b = *this;
  b.output_ = OutputSlot{nullptr, std::move(builder)};
  return b;
}

// Only the address is kept, so the clock must outlive this builder, its copies and the pipelines
// built from them.
PipelineBuilder PipelineBuilder::WithClock(core::Clock& clock) const {
  PipelineBuilder b = *this;
  b.clock_ = &clock;
  return b;
}

namespace {

// Closes, newest first, what a failed build had initialized, so that it leaves no files or tasks behind.
// (An Initialize that fails cleans up after itself.)
void CloseInitialized(const core::log::Logger& log, Input* input,
                      const std::vector<std::shared_ptr<Pipe>>& pipes) {
  for (auto it = pipes.rbegin(); it != pipes.rend(); ++it) {
    // A failure to close is only logged, so the remaining parts are still closed and the caller
    // gets the error that stopped the build.
    if (core::Error err = (*it)->Close(); !err.ok()) log.Debug().Printf("failed to close pipe. {}", err);
  }
  if (input != nullptr) {
    if (core::Error err = input->Close(); !err.ok()) log.Debug().Printf("failed to close input. {}", err);
  }
}

}  // namespace

core::Result<std::unique_ptr<Pipeline>> PipelineBuilder::Build() const {
  core::contract::True(input_.has_value());
  core::contract::True(output_.has_value());
  const core::log::Logger log = core::log::WithPrefix(name_ + " - ");
  const std::string output_name = GetOutputName();
  Context ctx = BackgroundCtx();
  ctx.OutputName = output_name;

  PipelineParts parts{.name = name_, .clock = clock_};
  auto input = input_->Get("input is not set");
  if (!input.ok()) {
    core::log::Debug().Printf("{} - failed to construct input", name_);
    return input.error();
  }
  parts.input = std::move(*input);
  auto conf = parts.input->Initialize(ctx);
  if (!conf.ok()) {
    core::log::Debug().Printf("{} - failed to get input stream", name_);
    return conf.error();
  }
  parts.conf = std::move(*conf);
  // A successful Initialize must not answer a null configuration; this stops it before a pipe
  // receives it.
  core::contract::NotNil(parts.conf);

  for (const auto& [order, slots] : pipes_) {
    // m restarts at 0 for each order, so the log messages need both numbers to identify a pipe.
    for (size_t m = 0; m < slots.size(); m++) {
      auto pipe = slots[m].Get("pipe is not set");
      if (!pipe.ok()) {
        core::log::Debug().Printf("{} - failed to construct pipe {} with order {}", name_, m, order);
        CloseInitialized(log, parts.input.get(), parts.pipes);
        return pipe.error();
      }
      if (core::Error err = (*pipe)->Initialize(ctx, parts.conf); !err.ok()) {
        core::log::Debug().Printf("{} - failed to initialize pipe {} with order {} ({})", name_, m, order,
                                  (*pipe)->Name());
        CloseInitialized(log, parts.input.get(), parts.pipes);
        return err;
      }
      // Added only after Initialize succeeded, so CloseInitialized never touches the pipe that
      // failed. With a at order -1, b at 0 and a failing c at 5, it closes b, a, then the input.
      parts.pipes.push_back(std::move(*pipe));
    }
  }

  // Resolved last, so a failing input or pipe leaves the output uninitialized.
  auto output = output_->Get("output is not set");
  if (!output.ok()) {
    core::log::Debug().Printf("{} - failed to construct output", name_);
    CloseInitialized(log, parts.input.get(), parts.pipes);
    return output.error();
  }
  parts.output = std::move(*output);
  if (core::Error err = parts.output->Initialize(ctx); !err.ok()) {
    core::log::Debug().Printf("{} - failed to stream to output", name_);
    CloseInitialized(log, parts.input.get(), parts.pipes);
    return err;
  }
  return StartPipeline(std::move(parts));
}

}  // namespace fernwick::pipeline
