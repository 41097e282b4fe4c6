// The process-wide count of one kind's live pipes or processors. Every change records the new count as a
// sample of the kind's rate ("pipe_join_count_rate", ...), so the metrics report shows how many exist.
#pragma once

#include <atomic>
#include <string_view>

#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes {

class LiveCount;

// Held by one pipe or processor: counts it under the rate's name from construction until Release (its
// Close) or destruction, whichever comes first. Releasing again does nothing.
class LiveToken {
 public:
  explicit LiveToken(std::string_view rate_name);
  ~LiveToken() { Release(); }
  LiveToken(const LiveToken&) = delete;
  LiveToken& operator=(const LiveToken&) = delete;

  void Release();

 private:
  LiveCount& count_;
  std::atomic<bool> released_{false};
};

// A processor that counts as live until closed.
class CountedProcessor : public PipeProcessor {
 public:
  explicit CountedProcessor(std::string_view rate_name) : live_(rate_name) {}
  core::Error Close() override {
    live_.Release();
    return {};
  }

 private:
  LiveToken live_;
};

}  // namespace fernwick::pipeline::pipes
