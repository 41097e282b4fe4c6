// The resource under which the API server serves a kind: what REST paths and access rules name.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::pipeline::input::kube::client {

// Lower case and plural: "Ingress" -> "ingresses", "NetworkPolicy" -> "networkpolicies", "Pod" -> "pods".
std::string ResourceName(std::string_view kind);

}  // namespace fernwick::pipeline::input::kube::client
