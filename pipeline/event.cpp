#include "pipeline/event.h"

#include "core/log/log.h"

namespace fernwick::pipeline {

void Event::ErrorTag(std::string_view tag) {
  auto it = Fields.V.find(kErrorsField);
  if (it == Fields.V.end()) {
    Fields.V.emplace(std::string(kErrorsField), FieldValue(std::vector<std::string>{std::string(tag)}));
    return;
  }
  const std::vector<std::string>* tags = it->second.texts();
  if (tags == nullptr) {
    core::log::Error().Printf("Cannot add error tag {}, as this event field is not string array", tag);
    return;
  }
  // The old list may be shared with clones of this field set: store a new one.
  std::vector<std::string> next;
  next.reserve(tags->size() + 1);
  next = *tags;
  next.emplace_back(tag);
  it->second = FieldValue(std::move(next));
}

EventPtr NewEvent(core::Time time, EventAnnotations annotations,
                  std::shared_ptr<const EventFields> base_fields, EventFields fields, MessageBytes message) {
  auto e = std::make_unique<Event>();
  e->Time = time;
  e->Annotations = std::move(annotations);
  e->BaseFields = std::move(base_fields);
  e->Fields = std::move(fields);
  e->Message = std::move(message);
  return e;
}

EventPtr NewEventAck(core::Time time, EventAnnotations annotations,
                     std::shared_ptr<const EventFields> base_fields, EventFields fields, MessageBytes message,
                     std::any ack_data, std::shared_ptr<const AckFunc> ack_func, std::string ack_id) {
  EventPtr e =
      NewEvent(time, std::move(annotations), std::move(base_fields), std::move(fields), std::move(message));
  e->ack_data_ = std::move(ack_data);
  e->ack_func_ = std::move(ack_func);
  e->AckID = std::move(ack_id);
  return e;
}

EventPtr NewMetricsEvent(core::Time time, EventAnnotations annotations,
                         std::shared_ptr<const EventFields> base_fields, EventFields fields,
                         std::vector<EventMetricValue> metrics) {
  EventPtr e =
      NewEvent(time, std::move(annotations), std::move(base_fields), std::move(fields), MessageBytes());
  e->Metrics = std::move(metrics);
  return e;
}

}  // namespace fernwick::pipeline
