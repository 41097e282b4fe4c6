// The Kubernetes environment (types kubernetes and openshift): PreInitialize builds the in-cluster API
// client and fills the instance's identity from this node's object; Initialize runs the set-ups in their
// fixed order and last starts the pod watcher that feeds every pod to the registered per-pod factories.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "configuration/configuration.h"
#include "core/http/canceler.h"
#include "core/result.h"
#include "environment/instance.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::environment::kubernetes {

using KubeClientPtr = std::shared_ptr<pipeline::input::kube::client::Client>;

// The client of [general.kubernetes] at the in-cluster address (KUBERNETES_SERVICE_HOST and _PORT). An
// empty NodeName setting takes KUBERNETES_NODENAME and keeps it, so that every later reader sees it. Its
// requests give way once `stop` (may be null) fires. Makes no request.
core::Result<KubeClientPtr> CreateKubeClient(configuration::Configuration& configuration,
                                             const std::string& user_agent, const std::string& type,
                                             std::shared_ptr<core::http::Canceler> stop = nullptr);

class Environment final : public environment::Environment {
 public:
  core::Error Initialize(Instance& instance) override;
  core::Error PreInitialize(Instance& instance) override;

  // Stores a per-pod factory under its name; a second factory of one name is a programming error.
  void RegisterFactory(std::shared_ptr<pipeline::watcher::Factory> factory);

  KubeClientPtr KubeClient;
  // The per-pod factories the pod watcher will run; emptied by every PreInitialize.
  std::map<std::string, std::shared_ptr<pipeline::watcher::Factory>, std::less<>> WatcherFactories;

 private:
  core::Error initKubeClient(Instance& instance);
  core::Error initProcStats(Instance& instance);
  core::Error setupStats(Instance& instance);
  core::Error setupNetStats(Instance& instance);
  core::Error setupNetSocketTable(Instance& instance);
  core::Error initKubernetesEvents(Instance& instance);
  core::Error setupKubernetesWatch(Instance& instance);
  core::Error initContainerLogs(Instance& instance);
  core::Error setupApplicationLogs(Instance& instance);
  core::Error setupPrometheusAuto(Instance& instance);
  core::Error setupWatcher(Instance& instance);
};

}  // namespace fernwick::environment::kubernetes
