// What the cluster-wide inputs (Kubernetes events, watched objects) read of a namespace, and the cache of
// namespace lookups each of them keeps.
//
//   NamespaceCache cache(lookup, ttl, clock);
//   if (std::shared_ptr<const NamespaceView> ns = cache.Get("shop")) Route(ns->GetConfiguration());
//
// A lookup that fails is kept as "no namespace" as long as an answer (NamespaceRefusals), so that a
// namespace the API server will not show costs one request per time to live, not one per event, and one
// warning while it lasts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/definition.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/input/kube/client/namespace_refusals.h"

namespace fernwick::pipeline::input::kube {

// One namespace: the settings its annotations give and the event fields that describe it.
class NamespaceView {
 public:
  virtual ~NamespaceView() = default;
  virtual const Definition& GetConfiguration() const = 0;
  virtual const EventFields& Fields() const = 0;
};

// Reads one namespace from the API server; an error when it cannot be read.
using NamespaceLookup = std::function<core::Result<std::shared_ptr<const NamespaceView>>(const std::string& name)>;

// The namespace lister of the client (GetNamespace of Namespaces()): its settings from the namespace's kept
// annotations, its fields those the lister gives.
NamespaceLookup ClientNamespaces(std::shared_ptr<client::ListWatchClient> client);

// Each answer is reused while its time to live lasts and then asked again; so is each failure. With a time
// to live of zero or less no answer is kept and every call asks, while a failure is kept for the longest
// pause between watches. At most `capacity` answers are kept: expired entries are swept out once per time
// to live, and a full cache drops the entry that expires first.
class NamespaceCache {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  NamespaceCache(NamespaceLookup lookup, core::Duration ttl, core::Clock& clock,
                 size_t capacity = kDefaultCapacity);

  // The namespace, or nullptr when it cannot be read (warned as "failed to load namespace %s. %s" the
  // first time for a cause).
  std::shared_ptr<const NamespaceView> Get(const std::string& name);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    core::Time expires;
    std::shared_ptr<const NamespaceView> info;
  };

  void MakeRoom(core::Time now);

  const NamespaceLookup lookup_;
  const core::Duration ttl_;
  core::Clock& clock_;
  const size_t capacity_;
  std::unordered_map<std::string, Entry> entries_;  // the answers
  client::NamespaceRefusals refusals_;              // the failures
  core::Time next_sweep_{};
};

}  // namespace fernwick::pipeline::input::kube
