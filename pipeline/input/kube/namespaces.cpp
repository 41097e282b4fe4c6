/*
 * Reads namespaces through the client's lister and reuses the results. NamespaceCache::Get tries
 * the kept answers, then the kept failures, and only then the lookup; MakeRoom runs before a new
 * name is inserted. Nothing here takes a lock, so calls on one cache must not overlap.
 */
#include "pipeline/input/kube/namespaces.h"

#include <algorithm>

#include "pipeline/input/kube/client/pod_info.h"

namespace fernwick::pipeline::input::kube {
namespace {

class ListedNamespace final : public NamespaceView {
 public:
  explicit ListedNamespace(std::shared_ptr<const client::NamespaceInfo> info) : info_(std::move(info)) {}
  const Definition& GetConfiguration() const override { return info_->GetConfiguration(); }
  const EventFields& Fields() const override { return *info_->Metadata->Fields; }

 private:
  // Shared ownership keeps the references that the getters return valid as long as the view lives.
  std::shared_ptr<const client::NamespaceInfo> info_;
};

}  // namespace

NamespaceLookup ClientNamespaces(std::shared_ptr<client::ListWatchClient> client) {
  return [client = std::move(client)](const std::string& name) -> core::Result<std::shared_ptr<const NamespaceView>> {
    FW_ASSIGN_OR_RETURN(std::shared_ptr<const client::NamespaceInfo> info, client->Namespaces()->GetNamespace(name));
    return std::shared_ptr<const NamespaceView>(std::make_shared<ListedNamespace>(std::move(info)));
  };
}

// A capacity of zero is raised to one, so that a full cache is never empty and MakeRoom has an
// entry to erase.
NamespaceCache::NamespaceCache(NamespaceLookup lookup, core::Duration ttl, core::Clock& clock,
                               size_t capacity)
    : lookup_(std::move(lookup)),
      ttl_(ttl),
      clock_(clock),
      capacity_(std::max<size_t>(capacity, 1)),
      refusals_(ttl, "failed to load namespace", clock) {}

std::shared_ptr<const NamespaceView> NamespaceCache::Get(const std::string& name) {
  const bool keeps = ttl_ > core::Duration::zero();
  // Taken before the lookup, so the time a slow lookup needs counts against the entry's life.
  const core::Time now = clock_.Now();
  auto it = keeps ? entries_.find(name) : entries_.end();
  if (it != entries_.end() && it->second.expires > now) return it->second.info;
  if (refusals_.Kept(name)) return nullptr;

  core::Result<std::shared_ptr<const NamespaceView>> got = lookup_(name);
  if (!got.ok()) {
    refusals_.Failed(name, got.error());
    return nullptr;
  }
  refusals_.Answered(name);
  std::shared_ptr<const NamespaceView> info = std::move(*got);
  if (!keeps) return info;
  // An expired entry is overwritten in place, which leaves the size unchanged and needs no room.
  if (it != entries_.end()) {
    it->second = Entry{core::AddSaturating(now, ttl_), info};
  } else {
    MakeRoom(now);
    entries_.emplace(name, Entry{core::AddSaturating(now, ttl_), info});
  }
  return info;
}

// With capacity 3 and entries expiring at 60, 61 and 62 s, a new name at 3 s sweeps out nothing
// and drops the entry due at 60 s.
void NamespaceCache::MakeRoom(core::Time now) {
  if (now >= next_sweep_ || entries_.size() >= capacity_) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
    next_sweep_ = core::AddSaturating(now, ttl_);
  }
  if (entries_.size() < capacity_) return;
  auto first = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.expires < b.second.expires;
  });
  entries_.erase(first);
}

}  // namespace fernwick::pipeline::input::kube
