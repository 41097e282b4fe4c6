// The live number of pipelines or watchers that a factory's handlers hold, recorded as a sample of the
// factory's rate ("kube_app_logs_handlers_rate", ...) whenever a handler is made or closed. Handlers may
// close on any task and after the factory is gone. Factories of one kind of data may share a rate, each
// with its own count.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

  // HandlerFrom over `closers` (at least one), which count as live until it closes; its close runs
  // `on_close` (may be empty) before they are counted down.
  std::unique_ptr<Handler> Start(std::string name, std::vector<std::shared_ptr<StreamCloser>> closers,
                                 std::function<void()> on_close = {}) const;

  // Counts one handler the caller makes itself, holding no closer; the action returned counts it down
  // again and is for that handler to run when it closes.
  std::function<void()> Up() const;

 private:
  // Counts `n` up and returns the action that counts them down.
  std::function<void()> add(int64_t n) const;

  core::metrics::Rate* rate_;
  const std::shared_ptr<std::atomic<int64_t>> live_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace fernwick::pipeline::watcher
