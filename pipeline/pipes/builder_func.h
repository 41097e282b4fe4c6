// A pipe builder that makes each pipe with a function: for pipes that share nothing between pipelines.
#pragma once

#include <functional>
#include <memory>

#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes {

class BuilderFunc final : public PipeBuilder {
 public:
  using Make = std::function<core::Result<std::shared_ptr<Pipe>>()>;
  explicit BuilderFunc(Make make) : make_(std::move(make)) {}
  core::Result<std::shared_ptr<Pipe>> Build() override { return make_(); }

 private:
  Make make_;
};

inline std::shared_ptr<PipeBuilder> NewBuilderFunc(BuilderFunc::Make make) {
  return std::make_shared<BuilderFunc>(std::move(make));
}

}  // namespace fernwick::pipeline::pipes
