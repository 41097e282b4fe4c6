// The pod provider of the object watcher on Kubernetes and OpenShift nodes: each subscription reads a pods
// stream filtered to the node and reports every pod by its uid, present (with its PodInfo) or removed. It
// notices pods that vanished while no watch was open (they miss a whole replay), and renews its pods stream
// when the kept annotations of watched objects (Deployments, namespaces, ...) change, so that pods pick up
// what they inherit from them.
//
//   auto provider = NewProvider(kube, docker, crio, "node-1", "kubernetes_", {{"Deployment", "apps/v1"}},
//                               "/var/log/pods");
//   auto w = pipeline::watcher::New("kubernetes_watcher", provider, std::nullopt, factories);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "pipeline/input/crio/client/client.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::kube::watcher {

// A kind of object whose kept annotations the pods inherit, watched across the cluster.
struct AnnotationWatch {
  std::string Kind;
  std::string APIVersion;
};

// Without a node name (add-on mode) the pods of the whole cluster are watched. The runtime clients may be
// absent. `podLogRoot` is the folder of the kubelet's pod log folders, whose presence earns a static pod's
// mirror pod its config hash (StaticPodIdentities); empty: every pod is known by its uid. A mirror pod that
// the API server made again (a new uid of the same namespace and name) is reported as replacing the one
// before, which is gone. Waits run on `clock`.
std::shared_ptr<pipeline::watcher::Provider> NewProvider(std::shared_ptr<client::Client> kClient,
                                                         std::shared_ptr<docker::client::Client> dClient,
                                                         std::shared_ptr<crio::client::Client> cClient,
                                                         std::string nodeName, std::string prefix,
                                                         std::vector<AnnotationWatch> watches,
                                                         std::string podLogRoot = "",
                                                         core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::kube::watcher
