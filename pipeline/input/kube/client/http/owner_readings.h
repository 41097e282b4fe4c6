// OwnerReadings: the last answer of each owner (a ReplicaSet, a Deployment, a Job, ...) that pods stream
// lookups read, for a lookup that fails to fall back on. Owners give their pods settings (the index of
// their logs, among others) and fields; a lookup that fails for a while (the API server overloaded, a
// timeout, an access being changed, a stream closing under it) says nothing new of the owner, and a pod
// converted without it would be set up again with none of them, sending its lines elsewhere until the owner
// reads again. A 404 is an answer: the owner is gone, and so is its reading.
//
//   OwnerReadings readings;
//   readings.Read(name, meta, conf);               // after every answer
//   std::shared_ptr<const RecordMetadata> last = readings.Last(name);  // null when it was never read
//   readings.Forget(name);                         // it is gone
//   readings.KeepOnly(owners_of_pods_on_the_node);
//
// It outlives the pods streams (and subscriptions) of one pod provider, each of which is read and written
// by one task at a time, one after the other: it is not synchronised.
#pragma once

#include <compare>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "pipeline/input/kube/client/client.h"
#include "pipeline/input/kube/client/http/pod_record.h"

namespace fernwick::pipeline::input::kube::client::http {

// What an owner lookup asks for.
struct OwnerName {
  std::string namespace_;
  std::string kind;
  std::string apiVersion;
  std::string name;
  auto operator<=>(const OwnerName&) const = default;
};

class OwnerReadings {
 public:
  // `meta` is what a lookup of `owner` answered now. Only the annotations that the conversion reads under
  // `conf` are kept: an owner's others (the last applied configuration among them) can be large.
  void Read(const OwnerName& owner, const RecordMetadata& meta, const KubernetesAPIConfiguration& conf);
  // The last answer for `owner`, or null when none is kept. A reading is never changed: one that a later
  // Read replaces or a Forget drops stays whole for whoever holds it, such as a walk of owners that looks
  // the same owner up again deeper down.
  std::shared_ptr<const RecordMetadata> Last(const OwnerName& owner) const;
  void Forget(const OwnerName& owner);
  // Forgets every owner not in `owners`.
  void KeepOnly(const std::set<OwnerName>& owners);

 private:
  std::map<OwnerName, std::shared_ptr<const RecordMetadata>> last_;
};

}  // namespace fernwick::pipeline::input::kube::client::http
