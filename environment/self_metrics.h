// The daemon watching itself: the process metrics task and the self-metrics HTTP server.
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/close_signal.h"
#include "core/http/server.h"
#include "core/result.h"
#include "core/task.h"

namespace fernwick::core::metrics {
class Publisher;
}

namespace fernwick::environment {

// Every 10 s: "mem_usage" (resident bytes), "gc_pause_total_ns" (always 0 here), "uptime" (whole seconds
// since the start) and "num_tasks" (threads of the process).
class ProcessMetrics {
 public:
  ~ProcessMetrics();
  void Start(core::Time started_at, core::Clock& clock);

 private:
  core::CloseSignal stop_;
  core::Task task_;
};

// The server with "/healthz", "/metrics" (the publisher's report, indented) and the profiling endpoints.
core::Result<std::unique_ptr<core::http::Server>> NewServer(core::metrics::Publisher& publisher);

}  // namespace fernwick::environment
