// Configuration resources: cluster-wide custom objects (group fernwick.dev, version v1, kind configuration)
// that add annotations to the pods whose containers' fields match every expression of their spec.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/regexp.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/input/kube/client/pod_info.h"

namespace fernwick::pipeline::input::kube::client::http {

// One usable configuration resource.
struct configurationParsed {
  std::string Name;
  std::map<std::string, std::string> Annotations;  // its kept annotations
  std::map<std::string, core::Regexp> Filters;     // event field name -> what the field must match
};

// Appends every configuration resource of the cluster that decodes and whose expressions compile to `out`,
// in listing order; each such problem is one warning. Returns the listing's failure, untold; what was read
// before it stays in `out`.
core::Error loadConfigurations(ListWatchClient& client, std::vector<configurationParsed>* out);

// Adds the annotations of every configuration that matches at least one of the pod's containers to the
// pod's annotations where that key is absent; earlier configurations win.
void applyConfigurations(const std::vector<configurationParsed>& configurations, PodInfo& pod);

}  // namespace fernwick::pipeline::input::kube::client::http
