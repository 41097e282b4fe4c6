// PodReadings: what the pods streams of one pod provider last read of the sources of their pods' settings
// and fields besides the pods themselves: namespaces, owners and configuration resources. A lookup or a
// listing that fails falls back on them, so that a failed answer never changes a pod: the provider keeps
// them across its streams and subscriptions, and bounds them to what the pods on the node use.
//
//   auto readings = std::make_shared<PodReadings>(clock);
//   NewPodsStream(kube, docker, crio, "node-1", "", "", "kubernetes_", clock, readings);
//
// The namespace and owner readings are used by one pods stream's task at a time; the configuration
// readings are safe for use from several tasks.
#pragma once

#include "core/clock.h"
#include "pipeline/input/kube/client/http/configuration_readings.h"
#include "pipeline/input/kube/client/http/owner_readings.h"
#include "pipeline/input/kube/client/namespace_readings.h"

namespace fernwick::pipeline::input::kube::client::http {

struct PodReadings {
  explicit PodReadings(core::Clock& clock = core::SystemClock()) : configurations(clock) {}

  NamespaceReadings namespaces;
  OwnerReadings owners;
  ConfigurationReadings configurations;
};

}  // namespace fernwick::pipeline::input::kube::client::http
