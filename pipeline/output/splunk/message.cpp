/*
 * Turns an event into HEC messages and writes each as one JSON object. MessageMaker::Make picks
 * one of three forms by the event's metrics and the metrics index, and fills messages that only
 * point into the event, the maker's index strings and its joined_ buffer. EncodeMessage then
 * appends their bytes to a batch, so encoding must come before the next Make.
 */
#include "pipeline/output/splunk/message.h"

#include <cmath>
#include <cstdint>

#include "core/json/json.h"
#include "core/strconv.h"
#include "core/strings.h"

namespace fernwick::pipeline::output::splunk {
namespace {

constexpr std::string_view kMetricText = "metric";

// The name brings its own leading comma, which works because "event" is written first in every
// message.
void AppendMember(std::string_view name, std::string_view value, std::string& out) {
  if (value.empty()) return;
  out += name;
  core::json::EncodeString(value, out);
}

// Unix seconds in their shortest decimal form: 12, 12.25, 1700000000.123456. Lines read together share
// their time, so the text of the last time is kept, one per task.
void AppendTimeText(core::Time time, std::string& out) {
  struct Last {
    core::Time time{core::Time::min()};
    std::string text;
  };
  thread_local Last last;
  if (time != last.time) {
    last.time = time;
    last.text.clear();
    // A double near 1.7e9 has steps of about 0.00000024, so microseconds survive the division and
    // nanoseconds do not.
    core::AppendFloat(last.text, static_cast<double>(core::UnixNanos(time)) / 1e9, 'f', -1);
  }
  out += '"';
  out += last.text;
  out += '"';
}

bool HasEntries(const EventFields* fields) { return fields != nullptr && !fields->V.empty(); }

void AppendFields(const SplunkMessage& m, std::string& out) {
  out += ",\"fields\":{";
  size_t written = 0;
  // The base set gets the event's fields so that its trailing field can give way to an own field
  // of the same name. It may then write nothing, so the comma below goes by the returned count.
  if (HasEntries(m.base)) written += m.base->EncodeFieldsWithCache(out, m.fields);
  if (HasEntries(m.fields)) {
    if (written > 0) out += ',';
    written += m.fields->EncodeFields(out);
  }
  if (m.metric != nullptr) {
    if (written > 0) out += ',';
    out += "\"metric_name\":";
    core::json::EncodeString(m.metric->Name, out);
    out += ",\"_value\":";
    // Six fixed decimals: 2.5 becomes 2.500000. The value must be finite, which Make sees to.
    core::AppendFloat(out, m.metric->Value, 'f', 6);
  }
  out += '}';
}

}  // namespace

void EncodeMessage(const SplunkMessage& m, std::string& out) {
  out += "{\"event\":";
  core::json::EncodeBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.event.data()), m.event.size()), out);
  AppendMember(",\"index\":", m.index, out);
  AppendMember(",\"sourcetype\":", m.sourceType, out);
  AppendMember(",\"source\":", m.source, out);
  out += ",\"time\":";
  AppendTimeText(m.time, out);
  AppendMember(",\"host\":", m.host, out);
  if (HasEntries(m.base) || HasEntries(m.fields) || m.metric != nullptr) AppendFields(m, out);
  out += '}';
}

SplunkMessage MessageMaker::Common(const Event& event, std::string_view text,
                                   std::string_view default_index) const {
  const EventAnnotations& a = event.Annotations();
  return SplunkMessage{
      .event = text,
      .time = event.Time,
      .host = a.Host,
      .source = a.Source,
      .sourceType = a.Type,
      .index = a.Index.empty() ? default_index : std::string_view(a.Index),
      .base = event.BaseFields(),
      .fields = &event.Fields,
  };
}

std::span<const SplunkMessage> MessageMaker::Make(const Event& event) {
  messages_.clear();
  if (!event.Metrics.empty() && !default_metrics_index_.empty()) {
    for (const EventMetricValue& value : event.Metrics) {
      if (!std::isfinite(value.Value)) continue;
      SplunkMessage m = Common(event, kMetricText, default_metrics_index_);
      // Points into event.Metrics, so the loop must run by reference; a copy would be gone before
      // encoding.
      m.metric = &value;
      messages_.push_back(m);
    }
  } else if (!event.Metrics.empty()) {
    joined_.clear();
    for (size_t i = 0; i < event.Metrics.size(); i++) {
      // The comma comes before the check for a finite value, so 1, NaN, 2.5 gives "1,,2.5" and
      // later values keep their position.
      if (i > 0) joined_ += ',';
      const double v = event.Metrics[i].Value;
      if (std::isfinite(v)) core::AppendFloat(joined_, v, 'f', -1);
    }
    // The message views joined_, so the text must be complete by now. It is sent even when empty,
    // as for a single NaN.
    messages_.push_back(Common(event, joined_, default_index_));
  } else if (!core::IsBlank(event.Message.view())) {
    messages_.push_back(Common(event, event.Message.view(), default_index_));
  }
  return messages_;
}

}  // namespace fernwick::pipeline::output::splunk
