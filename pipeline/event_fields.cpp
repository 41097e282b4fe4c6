/*
 * Copies, merges and encodes field sets, keeping at most one heap-allocated encoding per set
 * behind an atomic pointer. Encoded fills it on first use under a lock, while WithTrailing fills
 * it in advance; the cached encoders then append its bytes whole or cut before the trailing field.
 * Nothing here rebuilds an encoding after V changes, so a set must be complete before its first
 * cached encoding.
 */
#include "pipeline/event_fields.h"

#include <memory>
#include <mutex>

#include "core/json/json.h"

namespace fernwick::pipeline {
namespace {

// Encodings are computed once per base field set, so one lock for all of them costs nothing.
std::mutex& CacheMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// A set is moved by its one owner, never while another task encodes it: plain loads and stores suffice.
EventFields::EventFields(EventFields&& other) noexcept
    : V(std::move(other.V)), encoding_(other.encoding_.load(std::memory_order_acquire)) {
  // Leaves the encoding with one owner; otherwise both destructors would delete it.
  other.encoding_.store(nullptr, std::memory_order_relaxed);
}

EventFields& EventFields::operator=(EventFields&& other) noexcept {
  // Without this test a self-move would delete the set's own encoding.
  if (this != &other) {
    V = std::move(other.V);
    delete encoding_.load(std::memory_order_relaxed);
    encoding_.store(other.encoding_.load(std::memory_order_acquire), std::memory_order_release);
    other.encoding_.store(nullptr, std::memory_order_relaxed);
  }
  return *this;
}

EventFields::~EventFields() { delete encoding_.load(std::memory_order_acquire); }

const std::string& EventFields::trailing() const {
  static const std::string none;
  const Encoding* e = encoding_.load(std::memory_order_acquire);
  return e != nullptr ? e->trailing : none;
}

EventFields EventFields::CloneWith(size_t extra) const {
  Map m;
  m.reserve(V.size() + extra);
  m.insert(V.begin(), V.end());
  return EventFields(std::move(m));
}

void EventFields::Merge(const EventFields& other) {
  for (const auto& [k, v] : other.V) V.insert_or_assign(k, v);
}

// For a set with `a` = `x`, adding `stream` = `stdout` gives "a":"x","stream":"stdout", 25 bytes
// with trailing_at 7. The loop below walks V, not next.V, because the copy may iterate in another
// order.
EventFields EventFields::WithTrailing(std::string_view name, FieldValue value) const {
  EventFields next = CloneWith(1);
  auto [it, inserted] = next.V.insert_or_assign(std::string(name), std::move(value));
  // This set's members in its own order, so that without a field of that name they are the bytes of its own
  // encoding; then the new member.
  auto encoding = std::make_unique<Encoding>();
  std::string& out = encoding->bytes;
  for (const auto& [field, v] : V) {
    // An older value of that name must not be sent beside the new one.
    if (field == name) continue;
    if (!out.empty()) out += ',';
    core::json::EncodeString(field, out);
    out += ':';
    v.AppendJson(out);
  }
  // Taken before the comma is added, so that cutting here leaves no dangling separator; it is 0
  // when no other field exists.
  encoding->trailing_at = out.size();
  if (!out.empty()) out += ',';
  core::json::EncodeString(it->first, out);
  out += ':';
  it->second.AppendJson(out);
  encoding->trailing = it->first;
  next.encoding_.store(encoding.release(), std::memory_order_release);
  return next;
}

size_t EventFields::EncodeFields(std::string& out) const {
  const size_t before = out.size();
  // A flag, not a test for an empty `out`, which may already hold the caller's text.
  bool first = true;
  for (const auto& [name, value] : V) {
    if (!first) out += ',';
    first = false;
    core::json::EncodeString(name, out);
    out += ':';
    value.AppendJson(out);
  }
  return out.size() - before;
}

const EventFields::Encoding& EventFields::Encoded() const {
  const Encoding* e = encoding_.load(std::memory_order_acquire);
  if (e != nullptr) return *e;
  std::lock_guard<std::mutex> lock(CacheMutex());
  // Another task may have stored an encoding while this one waited. The mutex orders this load
  // after that store, so relaxed is enough; the acquire load above has no lock and pairs with the
  // release store.
  e = encoding_.load(std::memory_order_relaxed);
  if (e == nullptr) {
    auto made = std::make_unique<Encoding>();
    EncodeFields(made->bytes);
    e = made.release();
    encoding_.store(e, std::memory_order_release);
  }
  return *e;
}

size_t EventFields::EncodeFieldsWithCache(std::string& out) const {
  const Encoding& e = Encoded();
  out += e.bytes;
  return e.bytes.size();
}

size_t EventFields::EncodeFieldsWithCache(std::string& out, const EventFields* own) const {
  const Encoding& e = Encoded();
  // The cut needs both a trailing field and an own field of that name; a differing own set still
  // gets all the bytes.
  if (e.trailing.empty() || own == nullptr || own->V.empty() || own->Find(e.trailing) == nullptr) {
    out += e.bytes;
    return e.bytes.size();
  }
  out.append(e.bytes, 0, e.trailing_at);
  return e.trailing_at;
}

EventFields NewEventFields() { return EventFields(); }

EventFields NewEventFieldsWithSize(size_t n) {
  EventFields::Map m;
  m.reserve(n);
  return EventFields(std::move(m));
}

EventFields NewEventFieldsWithV(EventFields::Map v) { return EventFields(std::move(v)); }

}  // namespace fernwick::pipeline
