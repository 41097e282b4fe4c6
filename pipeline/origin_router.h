// OriginRouter: moves events onto an origin routed from their own (NewRoutedOrigin), made once for each
// origin met and reused while its events keep coming, so that a pipe giving every event of a stream the same
// new annotations copies nothing per event. Safe to use from several pipeline tasks.
#pragma once

#include <functional>

#include "core/mutex.h"
#include "pipeline/event.h"

namespace fernwick::pipeline {

class OriginRouter {
 public:
  // Makes the routed origin for the events of `from`.
  using Make = std::function<OriginRef(const OriginRef& from)>;

  // Moves `event` onto the routed origin of its own origin, made with `make` unless the last event routed
  // here came from the same origin.
  void Route(Event& event, const Make& make);

 private:
  core::Mutex mu_;
  // The last origin routed and its routed origin. Holding it keeps its address from being reused by another.
  // Both are counted through reserves: the tasks that end events count these origins down, and a count
  // taken or dropped here per event would pull their cache lines back and forth between those tasks and
  // this one. The references the events held to their own origin go back into from_'s reserve.
  OriginHolder from_ FW_GUARDED_BY(mu_);
  OriginHolder to_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::pipeline
