/*
 * Stores one trimmed copy of metadata per owner, keyed by all four parts of its OwnerName. Read
 * decides from the UID and resource version whether a new copy is needed, and Last hands out the
 * stored pointer. The map grows with each new owner read, and shrinks only through Forget and
 * KeepOnly.
 */
#include "pipeline/input/kube/client/http/owner_readings.h"

#include <algorithm>

#include "pipeline/input/kube/client/http/annotations.h"

namespace fernwick::pipeline::input::kube::client::http {

// An empty ResourceVersion proves nothing, so such an answer is stored anew. A different UID under
// the same name is another object, and replaces the reading too.
void OwnerReadings::Read(const OwnerName& owner, const RecordMetadata& meta, const KubernetesAPIConfiguration& conf) {
  // Every pod of an owner reads it, mostly from the cache of answers: an unchanged object is kept already.
  if (const std::shared_ptr<const RecordMetadata> last = Last(owner);
      last != nullptr && !meta.ResourceVersion.empty() && last->ResourceVersion == meta.ResourceVersion &&
      last->UID == meta.UID) {
    return;
  }
  RecordMetadata kept{.Name = meta.Name,
                      .Namespace = meta.Namespace,
                      .UID = meta.UID,
                      .ResourceVersion = meta.ResourceVersion,
                      .Labels = meta.Labels,
                      .Annotations = FilterAnnotations(meta.Annotations, conf.AnnotationsSubdomain),
                      .OwnerReferences = meta.OwnerReferences};
  // Adds the annotations that match a configured filter to those chosen by subdomain; insert
  // leaves a key already present alone.
  for (const auto& entry : meta.Annotations) {
    const auto matches = [&](const core::Regexp& re) { return re.MatchString(entry.first); };
    if (std::ranges::any_of(conf.AnnotationsFilters, matches)) kept.Annotations.insert(entry);
  }
  last_.insert_or_assign(owner, std::make_shared<const RecordMetadata>(std::move(kept)));
}

std::shared_ptr<const RecordMetadata> OwnerReadings::Last(const OwnerName& owner) const {
  auto it = last_.find(owner);
  return it == last_.end() ? nullptr : it->second;
}

void OwnerReadings::Forget(const OwnerName& owner) { last_.erase(owner); }

void OwnerReadings::KeepOnly(const std::set<OwnerName>& owners) {
  std::erase_if(last_, [&](const auto& entry) { return owners.count(entry.first) == 0; });
}

}  // namespace fernwick::pipeline::input::kube::client::http
