// NamespaceReadings: the last answer of each namespace that pods stream lookups read, for a lookup that
// fails to fall back on. A namespace gives its pods settings (the index of their logs, among others) and
// fields; a lookup that fails for a while (the API server overloaded, a timeout, an access being changed)
// says nothing new of the namespace, and a pod converted without it would be set up again with none of
// them, sending its lines elsewhere until the namespace reads again.
//
//   NamespaceReadings readings;
//   if (ns.ok()) readings.Read("shop", *ns);       // after every answer
//   else info = readings.Last("shop");             // nullptr when it was never read
//   readings.KeepOnly({"shop", "default"});        // the namespaces of the pods still on the node
//
// It outlives the pods streams (and subscriptions) of one pod provider, each of which is read and written
// by one task at a time, one after the other: it is not synchronised.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace fernwick::pipeline::input::kube::client {

class NamespaceInfo;

class NamespaceReadings {
 public:
  // `info` is what a lookup of `name` answered now.
  void Read(const std::string& name, std::shared_ptr<const NamespaceInfo> info);
  // The last answer for `name`, or nullptr when none is kept.
  std::shared_ptr<const NamespaceInfo> Last(std::string_view name) const;
  // Forgets every namespace not named in `names`.
  void KeepOnly(const std::set<std::string>& names);

 private:
  std::map<std::string, std::shared_ptr<const NamespaceInfo>, std::less<>> last_;
};

}  // namespace fernwick::pipeline::input::kube::client
