/*
 * Builds events and does the heavier work on them: tagging errors, weighing memory, and changing
 * origin, annotations or acknowledgement. The factories all end in the one Event constructor, with
 * or without a position; the line factory also places the message bytes in the event's own
 * allocation. An acknowledgement keeps its own origin reference apart from the event's, so
 * rerouting an event does not move its position to another stream.
 */
#include "pipeline/event.h"

#include <cstring>
#include <new>
#include <utility>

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
  // The copy fits the capacity reserved above, so the append does not reallocate: two old tags get
  // room for three. It must come before the store below, which may free the list that `tags`
  // points to.
  next = *tags;
  next.emplace_back(tag);
  it->second = FieldValue(std::move(next));
}

namespace {

// A node of a hash map, with the key and value kept in it.
constexpr size_t kFieldNode = 64;

// An estimate from sizes, not capacities: a field `level` with the text `info` counts 64 + 5 + 4 =
// 73 bytes. A value that is neither a text nor a list of texts adds only its node and name.
size_t FieldsFootprint(const EventFields& fields) {
  size_t n = 0;
  for (const auto& [name, value] : fields.V) {
    n += kFieldNode + name.size();
    if (const std::string* text = value.text()) {
      n += text->size();
    } else if (const std::vector<std::string>* texts = value.texts()) {
      for (const std::string& t : *texts) n += sizeof(std::string) + t.size();
    }
  }
  return n;
}

}  // namespace

size_t Event::Footprint() const {
  size_t n = sizeof(Event) + Message.size() + Message.spare();
  for (const EventMetricValue& m : Metrics) n += sizeof(EventMetricValue) + m.Name.size();
  if (!Fields.V.empty()) n += FieldsFootprint(Fields);
  if (own_annotations_) {
    const EventAnnotations& a = *own_annotations_;
    n += sizeof(EventAnnotations) + a.Source.size() + a.Type.size() + a.Index.size() + a.Host.size() +
         a.Output.size();
  }
  return n;
}

// Allocated once and never freed: the reference kept here holds the count above zero, so events
// destroyed during program exit can still release theirs.
OriginRef Event::NoOrigin() {
  static const OriginRef* none = new OriginRef(NewOrigin({}));
  return *none;
}

EventAnnotations& Event::MutableAnnotations() {
  if (!own_annotations_) own_annotations_ = std::make_unique<EventAnnotations>(origin_->Annotations());
  return *own_annotations_;
}

// An empty `origin` is replaced because the accessors dereference origin_ unchecked. A reference
// obtained earlier from MutableAnnotations dangles after this call.
OriginRef Event::Reroute(OriginRef origin) {
  OriginRef before = std::exchange(origin_, origin ? std::move(origin) : NoOrigin());
  own_annotations_.reset();
  return before;
}

// The result is built in a local, so the target's acknowledgement has been moved out before its
// slot is assigned.
void Event::HandAckTo(Event& target) {
  Acknowledgement merged = std::move(ack_);
  merged.Absorb(std::move(target.ack_));
  target.ack_ = std::move(merged);
}

EventPtr NewEvent(core::Time time, OriginRef origin, EventFields fields, MessageBytes message) {
  return std::make_unique<Event>(time, std::move(origin), std::move(fields), std::move(message));
}

namespace {

// Both references are to the same origin: one for the event, one for its acknowledgement.
EventPtr NewEventAck(core::Time time, OriginRef origin, OriginRef ack_origin, EventFields fields,
                     MessageBytes message, AckData position) {
  return std::make_unique<Event>(time, std::move(origin), std::move(fields), std::move(message),
                                 Acknowledgement(std::move(ack_origin), std::move(position)));
}

}  // namespace

// Takes two references per event, so one reserve of 1024 serves 512 events. The holder must have
// an origin.
EventPtr NewEventAck(core::Time time, OriginHolder& origin, EventFields fields, MessageBytes message,
                     AckData position) {
  return NewEventAck(time, origin.Share(), origin.Share(), std::move(fields), std::move(message),
                     std::move(position));
}

EventPtr NewEventAck(core::Time time, const OriginRef& origin, EventFields fields, MessageBytes message,
                     AckData position) {
  return NewEventAck(time, origin, origin, std::move(fields), std::move(message), std::move(position));
}

EventPtr NewLineEvent(core::Time time, OriginHolder& origin, EventFields fields, std::string_view line,
                      AckData position) {
  // A 100-byte line gets 164 bytes of room, the last 64 of them zeroed.
  const size_t room = line.size() + kLineSpare;
  void* memory = ::operator new(sizeof(Event) + room);
  char* bytes = static_cast<char*>(memory) + sizeof(Event);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!line.empty()) std::memcpy(bytes, line.data(), line.size());
  // What a parser reads past the line is never used, but it is read: defined bytes keep that repeatable.
  std::memset(bytes + line.size(), 0, kLineSpare);
  Event* e;
  // Placement new does not free the block when construction throws, so the handler does.
  try {
    e = new (memory) Event(time, origin.Share(), std::move(fields), MessageBytes(),
                           Acknowledgement(origin.Share(), std::move(position)));
  } catch (...) {
    ::operator delete(memory);
    throw;
  }
  e->SetMessageBehind(bytes, line.size(), room);
  // From here the EventPtr owns the whole block: it runs the destructor, then the unsized delete,
  // which takes the line's bytes along.
  return EventPtr(e);
}

EventPtr NewMetricsEvent(core::Time time, OriginRef origin, EventFields fields,
                         std::vector<EventMetricValue> metrics) {
  EventPtr e = NewEvent(time, std::move(origin), std::move(fields), MessageBytes());
  e->Metrics = std::move(metrics);
  return e;
}

// The event holds the first reference to the new origin, which is freed with it unless that
// reference was copied or moved out by then.
EventPtr NewEvent(core::Time time, EventAnnotations annotations,
                  std::shared_ptr<const EventFields> base_fields, EventFields fields, MessageBytes message) {
  return NewEvent(time, NewOrigin(std::move(annotations), std::move(base_fields)), std::move(fields),
                  std::move(message));
}

EventPtr NewMetricsEvent(core::Time time, EventAnnotations annotations,
                         std::shared_ptr<const EventFields> base_fields, EventFields fields,
                         std::vector<EventMetricValue> metrics) {
  return NewMetricsEvent(time, NewOrigin(std::move(annotations), std::move(base_fields)), std::move(fields),
                         std::move(metrics));
}

}  // namespace fernwick::pipeline
