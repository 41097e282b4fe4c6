// EventOrigin: what every event of one source shares. An input makes one for each stream it reads (a
// file, the journal) and every event of that stream holds it by reference: the annotations its events
// start with, the base fields, the acknowledgement id, and how a position of the stream is acknowledged.
//
// Acknowledgement operations (see event.h for when each one runs). They run on the tasks that end events
// (pipes, output workers), possibly after the input is gone; an origin does its own locking.
//   Ack(position)              the event at `position` is done: delivered, or dropped on purpose.
//   HandOver(earlier, later)   the event at `earlier` was merged into the one at `later` (or an output let
//                              the later one stand for both): `earlier` is done once `later` is. The
//                              origin may rewrite `later` so that it covers both.
//   GiveUp(position)           the event at `position` will never be delivered: its position must not be
//                              passed, so that it is read again after a restart.
// The base class does nothing for any of them: an origin without positions to keep.
//
// Lifetime: origins are counted by OriginRef and freed with the last reference, on whichever task that is.
// An input keeps its own through an OriginHolder, which hands out references to its events in bulk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pipeline/ack_data.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"

namespace fernwick::pipeline {

class Acknowledgement;
class EventOrigin;
class OriginRef;
class OriginHolder;

// A new origin of type T, made from `args`, and the first reference to it.
template <typename T = EventOrigin, typename... Args>
OriginRef MakeOrigin(Args&&... args);

class EventOrigin {
 public:
  explicit EventOrigin(EventAnnotations annotations, std::shared_ptr<const EventFields> base_fields = nullptr,
                       std::string ack_id = {});
  virtual ~EventOrigin() = default;
  EventOrigin(const EventOrigin&) = delete;
  EventOrigin& operator=(const EventOrigin&) = delete;

  const EventAnnotations& Annotations() const { return annotations_; }
  // May be absent.
  const EventFields* BaseFields() const { return base_fields_.get(); }
  // The stream the positions belong to ("journald", one per file, ...); empty without positions.
  const std::string& AckID() const { return ack_id_; }

 protected:
  virtual void Ack(const AckData& position) const;
  virtual void HandOver(const AckData& earlier, AckData& later) const;
  virtual void GiveUp(const AckData& position) const;

 private:
  friend class Acknowledgement;
  friend class OriginRef;
  friend class OriginHolder;
  template <typename T, typename... Args>
  friend OriginRef MakeOrigin(Args&&... args);

  // Counted down by the tasks that end events: a cache line of its own, apart from what they read.
  alignas(64) mutable std::atomic<int64_t> refs_{0};
  alignas(64) const EventAnnotations annotations_;
  const std::shared_ptr<const EventFields> base_fields_;
  const std::string ack_id_;
};

// A counted reference to an origin; empty when default-made or moved from.
class OriginRef {
 public:
  OriginRef() = default;
  OriginRef(const OriginRef& other) : o_(other.o_) {
    if (o_ != nullptr) o_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  OriginRef(OriginRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  OriginRef& operator=(OriginRef other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~OriginRef() { Release(); }

  const EventOrigin* get() const { return o_; }
  const EventOrigin& operator*() const { return *o_; }
  const EventOrigin* operator->() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  friend bool operator==(const OriginRef& a, const OriginRef& b) { return a.o_ == b.o_; }

 private:
  friend class OriginHolder;
  template <typename T, typename... Args>
  friend OriginRef MakeOrigin(Args&&... args);
  // Takes over one count that the caller already added.
  static OriginRef Adopt(const EventOrigin* o) {
    OriginRef r;
    r.o_ = o;
    return r;
  }
  void Release() {
    const EventOrigin* o = std::exchange(o_, nullptr);
    if (o != nullptr && o->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
  }

  const EventOrigin* o_ = nullptr;
};

template <typename T, typename... Args>
OriginRef MakeOrigin(Args&&... args) {
  const EventOrigin* o = new T(std::forward<Args>(args)...);
  o->refs_.store(1, std::memory_order_relaxed);
  return OriginRef::Adopt(o);
}

// An origin without positions.
inline OriginRef NewOrigin(EventAnnotations annotations,
                           std::shared_ptr<const EventFields> base_fields = nullptr) {
  return MakeOrigin(std::move(annotations), std::move(base_fields));
}

// An origin for events of `from` that a pipe routes differently (one stream of a container's log, a file
// found in a volume): its own annotations and id, the base fields of `from`, and no positions, since the
// events keep their acknowledgement with `from`. It holds `from` for as long as it lives.
OriginRef NewRoutedOrigin(const OriginRef& from, EventAnnotations annotations, std::string ack_id);

// An input's acknowledgement function: it receives the acknowledged event's position.
using AckFunc = std::function<void(const AckData& position)>;

// An origin whose acknowledgement calls `ack`, for inputs whose positions only ever move forward (the
// journal's cursor): of two events merged, the later position stands for both, and one given up is simply
// never acknowledged.
OriginRef NewAckFuncOrigin(EventAnnotations annotations, std::shared_ptr<const EventFields> base_fields,
                           std::string ack_id, AckFunc ack);

// The input's hold on its origin. Share hands out a reference from a reserve counted kReserve at a time,
// so the input's task touches the origin's counter (which the tasks that end events count down) once per
// kReserve events; TakeBack returns one to the reserve. One task uses it at a time; the unused reserve is
// given back when it goes.
class OriginHolder {
 public:
  static constexpr int64_t kReserve = 1024;

  OriginHolder() = default;
  explicit OriginHolder(OriginRef origin) : origin_(std::move(origin)) {}
  OriginHolder(OriginHolder&& other) noexcept
      : origin_(std::move(other.origin_)), reserve_(std::exchange(other.reserve_, 0)) {}
  OriginHolder& operator=(OriginHolder&& other) noexcept {
    if (this != &other) {
      GiveBack();
      origin_ = std::move(other.origin_);
      reserve_ = std::exchange(other.reserve_, 0);
    }
    return *this;
  }
  ~OriginHolder() { GiveBack(); }

  OriginRef Share() {
    if (reserve_ == 0) {
      origin_->refs_.fetch_add(kReserve, std::memory_order_relaxed);
      reserve_ = kReserve;
    }
    reserve_--;
    return OriginRef::Adopt(origin_.get());
  }
  // Takes a reference to its origin back into the reserve, without touching the counter; a reference to
  // another origin is left to go its own way.
  void TakeBack(OriginRef&& ref) {
    if (ref.o_ == nullptr || ref.o_ != origin_.get()) return;
    ref.o_ = nullptr;
    reserve_++;
  }
  const OriginRef& ref() const { return origin_; }
  const EventOrigin& operator*() const { return *origin_; }
  const EventOrigin* operator->() const { return origin_.get(); }

 private:
  void GiveBack() {
    if (reserve_ > 0) origin_->refs_.fetch_sub(std::exchange(reserve_, 0), std::memory_order_relaxed);
  }

  OriginRef origin_;  // holds the origin while the reserve is given back
  int64_t reserve_ = 0;
};

}  // namespace fernwick::pipeline
