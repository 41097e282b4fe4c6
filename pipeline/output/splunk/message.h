// HEC messages: what the writer makes of one event, and their bytes in a batch.
//
// A batch body is the messages' JSON objects one after another, with nothing between them. One message:
//
//   {"event":"<text>","index":"i","sourcetype":"t","source":"s","time":"1700000000.25","host":"h",
//    "fields":{<base fields>,<event fields>,"metric_name":"cpu","_value":2.500000}}
//
// without white space; members whose text is empty are left out, and "fields" only appears when a field
// set has entries or the message carries a metric. Every text goes through core/json's string encoder. A
// base set's trailing field (EventFields::WithTrailing) stands in for an event field: an event with a field
// of that name of its own sends only its own.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "pipeline/event.h"

namespace fernwick::pipeline::output::splunk {

// One HEC message. It borrows everything from its event, which must outlive it.
struct SplunkMessage {
  std::string_view event;  // the message text, "metric", or the joined metric values
  core::Time time;
  std::string_view host;
  std::string_view source;
  std::string_view sourceType;
  std::string_view index;
  const EventFields* base = nullptr;         // the event's shared base fields; may be absent
  const EventFields* fields = nullptr;       // the event's own fields; may be absent
  const EventMetricValue* metric = nullptr;  // absent: the message carries no metric
};

// Appends the message as one JSON object.
void EncodeMessage(const SplunkMessage& message, std::string& out);

// Turns events into messages. Its buffers are kept from one event to the next.
//
// - An event with metric values and a metrics index: one message per value, "metric" as text, sent to the
//   event's index or else the metrics index.
// - An event with metric values and no metrics index: one message whose text is the values joined by ",",
//   each in its shortest decimal form without exponent.
// - Any other event: one message with the event's text, unless that text is only white space.
//
// Values that are not finite (NaN, +Inf, -Inf) are left out: in per-value mode they make no message, in
// joined mode they leave their place empty. A JSON number cannot hold them.
class MessageMaker {
 public:
  MessageMaker(std::string default_index, std::string default_metrics_index)
      : default_index_(std::move(default_index)), default_metrics_index_(std::move(default_metrics_index)) {}

  // The messages of `event`; valid until the next call, while the event lives unchanged.
  std::span<const SplunkMessage> Make(const Event& event);

  const std::string& default_index() const { return default_index_; }
  const std::string& default_metrics_index() const { return default_metrics_index_; }

 private:
  SplunkMessage Common(const Event& event, std::string_view text, std::string_view default_index) const;

  const std::string default_index_;
  const std::string default_metrics_index_;
  std::vector<SplunkMessage> messages_;
  std::string joined_;
};

}  // namespace fernwick::pipeline::output::splunk
