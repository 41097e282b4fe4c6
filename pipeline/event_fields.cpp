#include "pipeline/event_fields.h"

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

EventFields::EventFields(EventFields&& other) noexcept
    : V(std::move(other.V)),
      cached_(other.cached_.load(std::memory_order_acquire)),
      cache_(std::move(other.cache_)) {
  other.cached_.store(false, std::memory_order_relaxed);
}

EventFields& EventFields::operator=(EventFields&& other) noexcept {
  if (this != &other) {
    V = std::move(other.V);
    cache_ = std::move(other.cache_);
    cached_.store(other.cached_.load(std::memory_order_acquire), std::memory_order_release);
    other.cached_.store(false, std::memory_order_relaxed);
  }
  return *this;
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

size_t EventFields::EncodeFields(std::string& out) const {
  const size_t before = out.size();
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

size_t EventFields::EncodeFieldsWithCache(std::string& out) const {
  if (!cached_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(CacheMutex());
    if (!cached_.load(std::memory_order_relaxed)) {
      EncodeFields(cache_);
      cached_.store(true, std::memory_order_release);
    }
  }
  out += cache_;
  return cache_.size();
}

EventFields NewEventFields() { return EventFields(); }

EventFields NewEventFieldsWithSize(size_t n) {
  EventFields::Map m;
  m.reserve(n);
  return EventFields(std::move(m));
}

EventFields NewEventFieldsWithV(EventFields::Map v) { return EventFields(std::move(v)); }

}  // namespace fernwick::pipeline
