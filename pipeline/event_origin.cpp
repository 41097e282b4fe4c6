/*
 * Implements origins that pass acknowledgements to a function, origins that ignore them, and
 * routed origins that borrow another's base fields. The factories go through MakeOrigin, which
 * returns the first counted reference.
 */
#include "pipeline/event_origin.h"

namespace fernwick::pipeline {
namespace {

// HandOver and GiveUp stay the base's empty ones: handing position 5 over to 8 leaves 8 unchanged.
class AckFuncOrigin final : public EventOrigin {
 public:
  AckFuncOrigin(EventAnnotations annotations, std::shared_ptr<const EventFields> base_fields,
                std::string ack_id, AckFunc ack)
      : EventOrigin(std::move(annotations), std::move(base_fields), std::move(ack_id)), ack_(std::move(ack)) {}

 protected:
  void Ack(const AckData& position) const override {
    // Calling an empty std::function would throw. No lock is held here, so a function reached from
    // several tasks must do its own locking.
    if (ack_) ack_(position);
  }

 private:
  const AckFunc ack_;
};

}  // namespace

EventOrigin::EventOrigin(EventAnnotations annotations, std::shared_ptr<const EventFields> base_fields,
                         std::string ack_id)
    : annotations_(std::move(annotations)), base_fields_(std::move(base_fields)), ack_id_(std::move(ack_id)) {}

void EventOrigin::Ack(const AckData&) const {}
void EventOrigin::HandOver(const AckData&, AckData&) const {}
void EventOrigin::GiveUp(const AckData&) const {}

// `from` must not be empty. When it has no base fields, the aliased pointer is null, so the new
// origin reports none either.
OriginRef NewRoutedOrigin(const OriginRef& from, EventAnnotations annotations, std::string ack_id) {
  // The base fields are shared by aliasing a holder of `from`, which keeps them (and `from`) alive.
  std::shared_ptr<const EventFields> base_fields(std::make_shared<const OriginRef>(from), from->BaseFields());
  return MakeOrigin(std::move(annotations), std::move(base_fields), std::move(ack_id));
}

OriginRef NewAckFuncOrigin(EventAnnotations annotations, std::shared_ptr<const EventFields> base_fields,
                           std::string ack_id, AckFunc ack) {
  return MakeOrigin<AckFuncOrigin>(std::move(annotations), std::move(base_fields), std::move(ack_id),
                                   std::move(ack));
}

}  // namespace fernwick::pipeline
