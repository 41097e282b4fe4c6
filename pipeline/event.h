// The event: one record (a log line, a journal entry, a metric sample, an API object) on its way from an
// input through the pipes of its pipeline to an output.
//
// Events move as std::unique_ptr<Event> and belong to one task at a time: the pipeline task that reads it,
// then the output's worker. The base fields are shared by every event of a source and only read; the
// event's own fields are changed by its current owner only.
//
// Acknowledgement: an input that persists read positions gives each event its position (any value) and a
// function, shared by the input's events, that persists it. An output acknowledges an event once it is
// delivered; a pipe or output that drops an event acknowledges it at once. The function therefore runs on
// other tasks than the input's, possibly after the input and its pipeline are gone: it holds whatever it
// needs by shared ownership and does its own locking.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/message_bytes.h"

namespace fernwick::pipeline {

// The reserved field of an event's own fields that lists the error tags pipes added.
inline constexpr std::string_view kErrorsField = "fernwick_errors";

// One metric sample of a metric event.
struct EventMetricValue {
  std::string Name;
  double Value = 0;
  bool operator==(const EventMetricValue&) const = default;
};

// An input's acknowledgement function; it receives the acknowledged event's position.
using AckFunc = std::function<void(const std::any& ack_data)>;

// The acknowledgement an event held at one moment. Calling it runs the function with the data; an empty
// one does nothing. Later changes to the event do not affect it.
class Acknowledgement {
 public:
  Acknowledgement() = default;
  Acknowledgement(std::shared_ptr<const AckFunc> func, std::any data)
      : func_(std::move(func)), data_(std::move(data)) {}
  void operator()() const {
    if (func_) (*func_)(data_);
  }
  explicit operator bool() const { return func_ != nullptr; }

 private:
  std::shared_ptr<const AckFunc> func_;
  std::any data_;
};

class Event {
 public:
  core::Time Time;
  std::shared_ptr<const EventFields> BaseFields;  // may be absent
  EventFields Fields;                             // the event's own fields, possibly empty
  EventAnnotations Annotations;
  MessageBytes Message;  // empty for metric events
  std::vector<EventMetricValue> Metrics;
  std::string AckID;  // the position stream the event belongs to ("journald", one per file, ...)

  // Calls the acknowledgement function, when there is one, with the ack data.
  void Ack() const {
    if (ack_func_) (*ack_func_)(ack_data_);
  }
  const std::any& AckData() const { return ack_data_; }
  bool CanAck() const { return ack_func_ != nullptr; }
  // Takes over the other event's acknowledgement function and data; AckID stays as it is (merged events
  // come from one input, which uses one stream).
  void CopyAckFrom(const Event& other) {
    ack_func_ = other.ack_func_;
    ack_data_ = other.ack_data_;
  }
  Acknowledgement GetAckFunc() const { return Acknowledgement(ack_func_, ack_data_); }
  // Appends `tag` to the reserved list field. When the field holds something else than a list of texts,
  // logs an error and leaves it.
  void ErrorTag(std::string_view tag);

 private:
  friend std::unique_ptr<Event> NewEventAck(core::Time, EventAnnotations, std::shared_ptr<const EventFields>,
                                            EventFields, MessageBytes, std::any,
                                            std::shared_ptr<const AckFunc>, std::string);
  std::any ack_data_;
  std::shared_ptr<const AckFunc> ack_func_;  // absent: the event needs no acknowledgement
};

using EventPtr = std::unique_ptr<Event>;

EventPtr NewEvent(core::Time time, EventAnnotations annotations,
                  std::shared_ptr<const EventFields> base_fields, EventFields fields, MessageBytes message);
EventPtr NewEventAck(core::Time time, EventAnnotations annotations,
                     std::shared_ptr<const EventFields> base_fields, EventFields fields, MessageBytes message,
                     std::any ack_data, std::shared_ptr<const AckFunc> ack_func, std::string ack_id);
EventPtr NewMetricsEvent(core::Time time, EventAnnotations annotations,
                         std::shared_ptr<const EventFields> base_fields, EventFields fields,
                         std::vector<EventMetricValue> metrics);

}  // namespace fernwick::pipeline
