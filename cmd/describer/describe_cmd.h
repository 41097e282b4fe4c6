// The describe command: the effective settings of one Docker container, one pod, or one container of a pod,
// as the daemon resolves them from labels or annotations. It loads the configuration as the daemon does,
// asks the same Docker Engine or API server, prints and ends; it starts nothing.
#pragma once

#include <string>

#include "configuration/configuration.h"
#include "core/clock.h"
#include "core/error.h"

namespace fernwick::cmd::describer {

struct DescribeOptions {
  std::string namespace_name;
  std::string pod;
  std::string container;
  std::string environment;  // the road: docker, or kubernetes/openshift
  std::string user_agent;                          // of the API requests, as the daemon's
  core::Duration wait = std::chrono::seconds(15);  // for the pod, on the Kubernetes road
};

class describeCmd {
 public:
  describeCmd(const configuration::Configuration& conf, DescribeOptions options)
      : conf_(conf), options_(std::move(options)) {}

  core::Error run();
  core::Error runOnDocker();
  core::Error runOnKubernetes();

 private:
  const configuration::Configuration& conf_;
  const DescribeOptions options_;
};

}  // namespace fernwick::cmd::describer
