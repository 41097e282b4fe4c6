/*
 * Swaps an event's origin under one lock, which stays held while `make` builds a new routed
 * origin.
 */
#include "pipeline/origin_router.h"

namespace fernwick::pipeline {

void OriginRouter::Route(Event& event, const Make& make) {
  core::MutexLock lock(mu_);
  if (!(from_.ref() == event.SharedOrigin())) {
    from_ = OriginHolder(event.SharedOrigin());
    to_ = OriginHolder(make(from_.ref()));
  }
  from_.TakeBack(event.Reroute(to_.Share()));
}

}  // namespace fernwick::pipeline
