// The Windows-containers environment. On Linux it only connects to the Docker daemon for the host name and
// the daemon's facts; its container-statistics input cannot run here, so switching it on ends start-up.
// Its Docker client stays its own: no Docker input runs on this type, and it sets no runtime folder.
#pragma once

#include <memory>

#include "environment/instance.h"
#include "pipeline/input/docker/client/client.h"

namespace fernwick::environment::wincontainers {

class Environment final : public environment::Environment {
 public:
  core::Error Initialize(Instance& instance) override;
  core::Error PreInitialize(Instance& instance) override;

 private:
  Instance* instance_ = nullptr;
  std::shared_ptr<pipeline::input::docker::client::Client> DockerClient;
};

}  // namespace fernwick::environment::wincontainers
