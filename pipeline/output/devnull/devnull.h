// The discard output: every event is acknowledged, as if delivered, and dropped. There is one stateless
// instance; every build hands out that one.
#pragma once

#include <memory>

#include "pipeline/pipe.h"

namespace fernwick::pipeline::output::devnull {

class Output final : public pipeline::Output {
 public:
  void Flush(bool) override {}
  core::Error Initialize(const Context&) override { return {}; }
  std::string_view Name() const override { return "devnull"; }
  void Publish(const Context&, EventPtr event) override { event->Ack(); }
};

class Builder final : public PipelineOutputBuilder {
 public:
  core::Result<std::shared_ptr<pipeline::Output>> Build() override;
  std::string_view Name() const override { return "devnull"; }
};

std::shared_ptr<PipelineOutputBuilder> NewBuilder();

}  // namespace fernwick::pipeline::output::devnull
