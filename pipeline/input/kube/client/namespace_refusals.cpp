/*
 * Remembers failed namespace lookups by name, each with an expiry and a recurring-cause counter.
 * Failed sets both, Kept compares the expiry with the clock, and Answered removes the entry. An
 * expired entry stays in the map, so that the next failure counts as a repeat and a later answer
 * is still reported.
 */
#include "pipeline/input/kube/client/namespace_refusals.h"

#include "core/log/log.h"
#include "pipeline/input/kube/client/watch_stream.h"

namespace fernwick::pipeline::input::kube::client {

NamespaceRefusals::NamespaceRefusals(core::Duration keep, std::string warning, core::Clock& clock)
    : keep_(keep > core::Duration::zero() ? keep : kLongestWatchPause),
      warning_(std::move(warning)),
      clock_(clock) {}

bool NamespaceRefusals::Kept(std::string_view name) const {
  if (refused_.empty()) return false;
  auto it = refused_.find(name);
  return it != refused_.end() && clock_.Now() < it->second.until;
}

void NamespaceRefusals::Failed(std::string_view name, const core::Error& err) {
  // A lookup given up from our side (a closing stream, the daemon's stop) is no refusal.
  if (err.Is(core::ErrorKind::kCanceled)) return;
  auto it = refused_.find(name);
  if (it == refused_.end()) {
    // Checked for new names only: a repeat failure at the limit clears nothing.
    if (refused_.size() >= kMaxNamespaces) refused_.clear();
    it = refused_.try_emplace(std::string(name), clock_).first;
  }
  // Each failure restarts the full period from now.
  it->second.until = core::AddSaturating(clock_.Now(), keep_);
  it->second.told.Occurred(err, core::log::Warn(), core::log::getInstance(),
                           [&](const core::log::L& level, std::string_view more) {
                             level.Printf("{} {}. {}{}", warning_, name, err, more);
                           });
}

void NamespaceRefusals::Answered(std::string_view name) {
  if (refused_.empty()) return;
  auto it = refused_.find(name);
  if (it == refused_.end()) return;
  bool said = false;
  auto say = [&](std::string_view more) {
    core::log::Info().Printf("namespace {} loads again after failing{}", name, more);
    said = true;
  };
  it->second.told.Cleared(say);
  // If Cleared had nothing to add and did not call `say`, the recovery is still logged, without a
  // suffix.
  if (!said) say("");
  refused_.erase(it);
}

}  // namespace fernwick::pipeline::input::kube::client
