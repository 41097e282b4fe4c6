// An output whose Close does nothing: how a pipeline gets a writer shared with other pipelines, so that
// closing the pipeline flushes the writer but leaves it open.
#pragma once

#include <memory>

#include "pipeline/pipe.h"

namespace fernwick::pipeline::output {

class NopCloserOutput final : public Output {
 public:
  explicit NopCloserOutput(std::shared_ptr<Output> o) : o_(std::move(o)) {}
  void Flush(bool final) override { o_->Flush(final); }
  core::Error Initialize(const Context& ctx) override { return o_->Initialize(ctx); }
  std::string_view Name() const override { return o_->Name(); }
  void Publish(const Context& ctx, EventPtr event) override { o_->Publish(ctx, std::move(event)); }
  void PublishAll(const Context& ctx, std::span<EventPtr> events) override { o_->PublishAll(ctx, events); }
  // Close stays the base's no-op: the wrapped output belongs to whoever made it.

  const std::shared_ptr<Output>& wrapped() const { return o_; }

 private:
  std::shared_ptr<Output> o_;
};

inline std::shared_ptr<Output> NopCloser(std::shared_ptr<Output> o) {
  return std::make_shared<NopCloserOutput>(std::move(o));
}

}  // namespace fernwick::pipeline::output
