/*
 * Keeps one shared NamespaceInfo for each name, a later Read replacing the earlier one; nothing
 * expires by itself, so entries leave only through KeepOnly, and an empty set there drops them
 * all.
 */
#include "pipeline/input/kube/client/namespace_readings.h"

#include "pipeline/input/kube/client/pod_info.h"

namespace fernwick::pipeline::input::kube::client {

void NamespaceReadings::Read(const std::string& name, std::shared_ptr<const NamespaceInfo> info) {
  last_.insert_or_assign(name, std::move(info));
}

std::shared_ptr<const NamespaceInfo> NamespaceReadings::Last(std::string_view name) const {
  auto it = last_.find(name);
  return it == last_.end() ? nullptr : it->second;
}

void NamespaceReadings::KeepOnly(const std::set<std::string>& names) {
  std::erase_if(last_, [&](const auto& entry) { return names.count(entry.first) == 0; });
}

}  // namespace fernwick::pipeline::input::kube::client
