// NamespaceRefusals: the namespaces whose lookups failed, as one consumer (a pods stream, the events input,
// a watched-objects input) met them. Every object of a namespace asks for it, so a namespace the API server
// will not show (a role without "get" on namespaces) would be asked for, and warned about, at every object
// and every replay. A failure is kept like an answer, so that the namespace is not asked for again until
// it expires, and told as a recurring cause: the first failure of a namespace for a cause is warned, the
// others counted (their count told at most once a minute), and the first answer after it says so once.
//
//   NamespaceRefusals refusals(ttl, "Failed to load namespace", clock);
//   if (!refusals.Kept(name)) {
//     core::Result<...> ns = lister->GetNamespace(name);
//     if (!ns.ok()) refusals.Failed(name, ns.error());  // "Failed to load namespace shop. <error>", once
//     else refusals.Answered(name);                      // "namespace shop loads again after failing (...)"
//   }
//
// Used by one task at a time: it is not synchronised.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/log/recurring.h"

namespace fernwick::pipeline::input::kube::client {

class NamespaceRefusals {
 public:
  // Namespaces remembered at most; beyond them all are forgotten (and told again should they still fail).
  static constexpr size_t kMaxNamespaces = 4096;

  // A failure is kept for `keep`, the time an answer is kept; with none (zero or less), for the longest
  // pause between watches, so that a replay of a namespace's objects asks for it once. `warning` begins
  // the warning: "<warning> <name>. <error>".
  NamespaceRefusals(core::Duration keep, std::string warning, core::Clock& clock = core::SystemClock());

  // Whether a failed lookup of `name` is kept: the namespace is not to be asked for now.
  bool Kept(std::string_view name) const;
  // A lookup of `name` failed. One given up from our side (kCanceled) is not counted.
  void Failed(std::string_view name, const core::Error& err);
  // A lookup of `name` was answered.
  void Answered(std::string_view name);

  size_t size() const { return refused_.size(); }

 private:
  struct Refused {
    explicit Refused(core::Clock& clock) : told(clock) {}
    core::Time until{};
    core::log::Recurring told;
  };

  const core::Duration keep_;
  const std::string warning_;
  core::Clock& clock_;
  // Until the namespace answers again, also once its failure is no longer kept: its next failure is a
  // repeat.
  std::map<std::string, Refused, std::less<>> refused_;
};

}  // namespace fernwick::pipeline::input::kube::client
