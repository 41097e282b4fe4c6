// REST paths of the API server, built from data that comes from objects and settings: every segment is
// checked against Kubernetes' naming rules before it becomes part of a path, so that no name can reach
// another resource ("..", "/", "%2F").
//
//   /api/v1/nodes                                   ListPath("", "node", "v1")
//   /api/v1/namespaces/kube-system/pods             ListPath("kube-system", "Pod", "v1")
//   /apis/networking.k8s.io/v1/networkpolicies      ListPath("", "NetworkPolicy", "networking.k8s.io/v1")
//   /api/v1/namespaces/default/services/web         ObjectPath("default", "service", "v1", "web")
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace fernwick::pipeline::input::kube::client::http {

core::Result<std::string> ListPath(std::string_view namespace_, std::string_view kind,
                                   std::string_view api_version);
core::Result<std::string> ObjectPath(std::string_view namespace_, std::string_view kind,
                                     std::string_view api_version, std::string_view name);

// The checks, each failing with kInvalid and a sentence naming the value.
core::Error CheckNamespace(std::string_view namespace_);  // a DNS label
core::Error CheckKind(std::string_view kind);             // letters and digits
core::Error CheckAPIVersion(std::string_view version);    // "v1" or group/version
core::Error CheckName(std::string_view name);             // a path segment: not "." or "..", no "/" or "%"

}  // namespace fernwick::pipeline::input::kube::client::http
