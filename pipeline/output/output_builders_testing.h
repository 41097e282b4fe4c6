// Output builders for the registry tests: each build makes a new recording output, or fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "pipeline/pipe.h"
#include "testing/recording_output.h"

namespace fernwick::pipeline::output {

// Keeps a shared pointer to each output it makes, so a test can inspect outputs that the code
// under test built for itself, even after that code has let them go.
class RecordingBuilder : public PipelineOutputBuilder {
 public:
  explicit RecordingBuilder(std::string name, core::Error fail = {})
      : name_(std::move(name)), fail_(std::move(fail)) {}
  core::Result<std::shared_ptr<Output>> Build() override {
    // A failing builder records nothing, so built() stays empty.
    if (!fail_.ok()) return fail_;
    auto out =
        std::make_shared<fernwick::testing::RecordingOutput>(name_ + "#" + std::to_string(built_.size()));
    core::MutexLock lock(mu_);
    built_.push_back(out);
    return std::shared_ptr<Output>(out);
  }
  std::string_view Name() const override { return name_; }
  // Returns a copy taken under the lock: later builds do not show up in it, but the outputs it
  // points to are the live ones.
  std::vector<std::shared_ptr<fernwick::testing::RecordingOutput>> built() {
    core::MutexLock lock(mu_);
    return built_;
  }

 private:
  std::string name_;
  core::Error fail_;
  core::Mutex mu_;
  std::vector<std::shared_ptr<fernwick::testing::RecordingOutput>> built_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::pipeline::output
