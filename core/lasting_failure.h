// LastingFailure: a failure that a task keeps retrying is told once, when it has lasted a short bound, and
// its end once; the attempts in between are for the debug level. An operator reads two lines however often
// the task retries, and nothing of a hiccup. The outage of a peer (core/http/peer_outage.h) is one, shared
// by every task that talks to the peer; failures that are a task's own, such as a watch that the API server
// refuses while it answers everything else, are others.
//
//   core::LastingFailure refused(clock);
//   ... an attempt failed:
//   if (refused.Failed()) log::Warn().Printf("... has failed for {}. {}", Text(refused.lasted()), err);
//   ... an attempt succeeded:
//   if (std::optional<Duration> took = refused.Ended()) log::Info().Printf("... works again after {}", ...);
//
// Used by one task at a time, or under its owner's lock: it is not synchronised.
#pragma once

#include <chrono>
#include <optional>

#include "core/clock.h"

namespace fernwick::core {

class LastingFailure {
 public:
  static constexpr Duration kDefaultBound = std::chrono::seconds(10);

  explicit LastingFailure(Clock& clock = SystemClock(), Duration bound = kDefaultBound)
      : clock_(clock), bound_(bound) {}

  // An attempt that began at `began` failed (an attempt that hung counts from its start). True once per
  // failure: at the first attempt that finds it has lasted the bound.
  bool Failed(Time began) {
    const Time now = clock_.Now();
    if (!since_ || began < *since_) since_ = began;
    if (told_ || now - *since_ < bound_) return false;
    told_ = true;
    return true;
  }
  bool Failed() { return Failed(clock_.Now()); }

  // How long the failure under way has lasted, in whole seconds (or milliseconds below one second).
  Duration lasted() const {
    if (!since_) return Duration::zero();
    const Duration d = clock_.Now() - *since_;
    return d >= std::chrono::seconds(1) ? Duration(std::chrono::floor<std::chrono::seconds>(d))
                                        : Duration(std::chrono::floor<std::chrono::milliseconds>(d));
  }

  // An attempt succeeded. When the failure it ends was told, how long it lasted, so that its end is told
  // too; otherwise nothing.
  std::optional<Duration> Ended() {
    std::optional<Duration> told;
    if (told_) told = lasted();
    since_.reset();
    told_ = false;
    return told;
  }

 private:
  Clock& clock_;
  const Duration bound_;
  std::optional<Time> since_;  // the first failed attempt of the failure under way
  bool told_ = false;
};

}  // namespace fernwick::core
