#include "pipeline/origin_router.h"

namespace fernwick::pipeline {

void OriginRouter::Route(Event& event, const Make& make) {
  OriginRef to;
  {
    core::MutexLock lock(mu_);
    if (!(from_ == event.SharedOrigin())) {
      from_ = event.SharedOrigin();
      to_ = make(from_);
    }
    to = to_;
  }
  event.Reroute(std::move(to));
}

}  // namespace fernwick::pipeline
