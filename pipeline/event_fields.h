// A set of event fields with a once-computed JSON encoding.
//
// An input's base fields are built once, shared by all its events (std::shared_ptr<const EventFields>) and
// only read; their encoding is computed on first use and then copied as bytes into every batch. Each event
// also has its own set, which its current owner changes freely and which is encoded afresh.
//
// A base set made by WithTrailing ends with a field that stands in for a field of each event's own set: a
// value every event of an origin shares (the stream of a container's log line), kept with the origin so that
// no event carries it in a set of its own. It is encoded last, and left out for an event whose own set holds
// a field of that name, so that the event's own value is the only one sent, as if it had replaced it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pipeline/field_value.h"

namespace fernwick::pipeline {

struct FieldNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class EventFields {
 public:
  // Lookups take a std::string_view without building a string.
  using Map = std::unordered_map<std::string, FieldValue, FieldNameHash, std::equal_to<>>;

  Map V;

  EventFields() = default;
  explicit EventFields(Map v) : V(std::move(v)) {}
  // Moving keeps a computed encoding; copies are made on purpose, with Clone.
  EventFields(EventFields&& other) noexcept;
  EventFields& operator=(EventFields&& other) noexcept;
  ~EventFields();
  EventFields(const EventFields&) = delete;
  EventFields& operator=(const EventFields&) = delete;

  // A new set holding every entry of this one (values shared, not deep-copied), without an encoding.
  EventFields Clone() const { return CloneWith(0); }
  // As Clone, with room for `extra` more entries.
  EventFields CloneWith(size_t extra) const;
  // Copies every entry of `other` into this set; on a key in both, `other`'s value wins. A computed
  // encoding is left as it was.
  void Merge(const EventFields& other);
  // A new set holding every entry of this one and `name` set to `value`, which is its trailing field (see
  // above): encoded as this set's other members, in this set's order, followed by that one.
  EventFields WithTrailing(std::string_view name, FieldValue value) const;
  // The trailing field's name; empty when the set has none.
  const std::string& trailing() const;

  // The value stored under `name`, or nullptr.
  const FieldValue* Find(std::string_view name) const {
    auto it = V.find(name);
    return it == V.end() ? nullptr : &it->second;
  }

  // Appends the fields as JSON object members ("name":value, joined by ","; no braces) in the map's order;
  // returns the number of bytes appended. An empty set appends nothing.
  size_t EncodeFields(std::string& out) const;
  // As EncodeFields, but the members are encoded once, on the first call, and every call appends those
  // bytes: entries added later are not seen. Safe to call from many tasks at once.
  size_t EncodeFieldsWithCache(std::string& out) const;
  // As EncodeFieldsWithCache for the base set of an event whose own set is `own` (may be absent): the
  // trailing field is left out when `own` holds a field of its name.
  size_t EncodeFieldsWithCache(std::string& out, const EventFields* own) const;

 private:
  // The members' bytes, made once and never changed while the set lives.
  struct Encoding {
    std::string bytes;
    std::string trailing;    // the trailing field's name, empty without one
    size_t trailing_at = 0;  // where the trailing field's member starts in bytes, its "," included
  };
  const Encoding& Encoded() const;

  // Owned; absent until the first encoding. A pointer keeps the sets every event owns small.
  mutable std::atomic<const Encoding*> encoding_{nullptr};
};

EventFields NewEventFields();
EventFields NewEventFieldsWithSize(size_t n);
// A set over that very map (moved in, not copied).
EventFields NewEventFieldsWithV(EventFields::Map v);

}  // namespace fernwick::pipeline
