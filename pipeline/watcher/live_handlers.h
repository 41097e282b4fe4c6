// The live number of pipelines or watchers that a factory's handlers hold, recorded as a sample of the
// factory's rate ("kube_app_logs_handlers_rate", ...) whenever a handler is made or closed. Handlers may
// close on any task and after the factory is gone.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics/metrics.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::watcher {

class LiveHandlers {
 public:
  explicit LiveHandlers(std::string_view rate_name) : rate_(core::metrics::GetRate(rate_name)) {}

  // HandlerFrom over `closers` (at least one), which count as live until it closes.
  std::unique_ptr<Handler> Start(std::string name, std::vector<std::shared_ptr<StreamCloser>> closers);

 private:
  core::metrics::Rate* rate_;
  const std::shared_ptr<std::atomic<int64_t>> live_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace fernwick::pipeline::watcher
