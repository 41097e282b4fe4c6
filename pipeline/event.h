// The event: one record (a log line, a journal entry, a metric sample, an API object) on its way from an
// input through the pipes of its pipeline to an output.
//
// Events move as std::unique_ptr<Event> and belong to one task at a time: the pipeline task that reads it,
// then the output's worker. What every event of a source shares (annotations, base fields, acknowledgement
// id and function) is its EventOrigin, held by reference and only read; an event that changes its
// annotations changes a copy of its own (MutableAnnotations). The event's own fields, message and time are
// changed by its current owner only.
//
// Acknowledgement. An input that persists read positions gives each event its position in the stream of
// its origin (NewEventAck). Whoever holds such an event ends its duty in exactly one of these ways, and
// says which; nothing is ever inferred from the order in which events are copied or destroyed:
//   Ack()           the event is delivered, or dropped on purpose (a sampling or time-window pipe): its
//                   position is done.
//   HandAckTo(e)    the event is merged into the event e (join, partial): e takes its acknowledgement,
//                   which from then on stands for e's own position too, and is done when e is.
//   TakeAck()       an output takes the acknowledgement over (an Acknowledgement): it runs it once the
//                   event is delivered, lets the acknowledgement of a later event of the same origin stand
//                   for it (Acknowledgement::Absorb), or gives it up.
//   GiveUpAck()     the event will not be delivered (an output that is closed): its position stays where
//                   it is, and it is read again after a restart.
// An event destroyed while it still holds its duty is reported as lost (see acknowledgement.h): a pipe or
// output that drops events without saying so cannot hold a position back silently.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "pipeline/ack_data.h"
#include "pipeline/acknowledgement.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/event_origin.h"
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

class Event;
using EventPtr = std::unique_ptr<Event>;

class Event {
 public:
  // `ack`: the acknowledgement the event carries; empty for an event without a position. An empty origin
  // stands for one without annotations.
  Event(core::Time time, OriginRef origin, EventFields&& fields, MessageBytes&& message,
        Acknowledgement&& ack = Acknowledgement())
      : Time(time),
        Fields(std::move(fields)),
        Message(std::move(message)),
        origin_(origin ? std::move(origin) : NoOrigin()),
        ack_(std::move(ack)) {}

  core::Time Time;
  EventFields Fields;    // the event's own fields, possibly empty
  MessageBytes Message;  // empty for metric events
  std::vector<EventMetricValue> Metrics;

  const EventOrigin& Origin() const { return *origin_; }
  const EventAnnotations& Annotations() const {
    return own_annotations_ ? *own_annotations_ : origin_->Annotations();
  }
  // The annotations to change: the origin's, copied for this event on the first call.
  EventAnnotations& MutableAnnotations();
  // The origin's base fields; may be absent.
  const EventFields* BaseFields() const { return origin_->BaseFields(); }
  // The position stream of the origin ("journald", one per file, ...).
  const std::string& AckID() const { return origin_->AckID(); }
  // The counted reference to its origin, for a pipe that derives another origin from it (NewRoutedOrigin).
  const OriginRef& SharedOrigin() const { return origin_; }
  // Moves the event onto `origin`, made for events of its own source by NewRoutedOrigin: from now on its
  // annotations, base fields and id are that origin's, and annotations it changed before are dropped. Its
  // acknowledgement stays with the origin that made it, so its position is kept where it always was.
  // Returns the reference to the origin it had.
  OriginRef Reroute(OriginRef origin);

  // Whether the event still holds an acknowledgement to settle.
  bool CanAck() const { return static_cast<bool>(ack_); }
  // The position its acknowledgement stands for; empty without one.
  const AckData& AckPosition() const { return ack_.Position(); }
  // Each of these settles the acknowledgement (see above); without one they do nothing.
  void Ack() { ack_.Run(); }
  void HandAckTo(Event& target);
  Acknowledgement TakeAck() { return std::move(ack_); }
  void GiveUpAck() { ack_.GiveUp(); }

  // Events made by NewLineEvent have their line behind them, in one allocation of more than the event's
  // size: they are freed without a size.
  static void operator delete(void* p) { ::operator delete(p); }

  // Appends `tag` to the reserved list field. When the field holds something else than a list of texts,
  // logs an error and leaves it.
  void ErrorTag(std::string_view tag);

  // About the memory the event holds of its own: itself, its message, metric values, own fields and own
  // annotations. What it shares with the other events of its source (the origin) is not counted.
  size_t Footprint() const;

 private:
  friend EventPtr NewLineEvent(core::Time, OriginHolder&, EventFields, std::string_view, AckData);
  static OriginRef NoOrigin();
  // The message is the `n` bytes at `bytes`, behind the event in its allocation, with `room` bytes there.
  void SetMessageBehind(char* bytes, size_t n, size_t room) { Message.SetInner(bytes, n, room); }

  OriginRef origin_;
  std::unique_ptr<EventAnnotations> own_annotations_;  // once changed
  Acknowledgement ack_;
};

EventPtr NewEvent(core::Time time, OriginRef origin, EventFields fields, MessageBytes message);
// An event with the given position in the stream of its origin, which acknowledges it. Inputs pass their
// OriginHolder, which gives out references without touching the origin's counter.
EventPtr NewEventAck(core::Time time, OriginHolder& origin, EventFields fields, MessageBytes message,
                     AckData position);
EventPtr NewEventAck(core::Time time, const OriginRef& origin, EventFields fields, MessageBytes message,
                     AckData position);
// The spare bytes NewLineEvent allocates behind a line: a parser that reads past the end of its input
// (simdjson) parses the line where it lies, and may write its result there.
inline constexpr size_t kLineSpare = 64;

// As NewEventAck, for a line an input read into a buffer of its own: the bytes are copied once, into the
// event's own allocation, with kLineSpare bytes behind them.
EventPtr NewLineEvent(core::Time time, OriginHolder& origin, EventFields fields, std::string_view line,
                      AckData position);
EventPtr NewMetricsEvent(core::Time time, OriginRef origin, EventFields fields,
                         std::vector<EventMetricValue> metrics);

// Weighs the events of a BoundedQueue by their footprint, so that its bound holds in bytes; an empty entry
// (a flush marker) weighs nothing.
struct EventWeight {
  size_t operator()(const EventPtr& event) const { return event ? event->Footprint() : 0; }
};

// The same for a single event (tests, tools): each call makes an origin of its own.
EventPtr NewEvent(core::Time time, EventAnnotations annotations,
                  std::shared_ptr<const EventFields> base_fields, EventFields fields, MessageBytes message);
EventPtr NewMetricsEvent(core::Time time, EventAnnotations annotations,
                         std::shared_ptr<const EventFields> base_fields, EventFields fields,
                         std::vector<EventMetricValue> metrics);

}  // namespace fernwick::pipeline
