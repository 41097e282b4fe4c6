// Publishes the metrics registry as JSON: periodically to a callback, and on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.h"
#include "core/error.h"

namespace fernwick::core::metrics {

// The value of one report tag: a JSON string, integer, float or boolean.
using TagValue = std::variant<std::string, int64_t, uint64_t, double, bool>;
using Tags = std::map<std::string, TagValue>;
using ReportCallback = std::function<void(std::string_view report)>;
using WriteFunction = std::function<Error(std::string_view bytes)>;

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Stops the report task after its final report. Error "already closed" without a running collection.
  virtual Error Close() = 0;
  // Starts the report task: every period, and once more on Close, the callback gets
  // {"Timestamp":<unix seconds>,"Tags":{...},"Metrics":[...]}. Error "collector already set" when this
  // publisher collects or has collected.
  virtual Error Collect(Tags tags, ReportCallback callback) = 0;
  // Writes the report list in one call of `write` and returns its error.
  virtual Error Write(const WriteFunction& write, bool indent) = 0;
};

std::unique_ptr<Publisher> NewPublisher(Duration period, Clock& clock = SystemClock());

// A publisher that never collects; its Write serves the diagnostics archive.
Publisher& GetPublisher();

}  // namespace fernwick::core::metrics
