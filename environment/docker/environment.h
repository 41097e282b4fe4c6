// The Docker environment: connects the collector to one Docker Engine. PreInitialize (before the outputs
// exist) chooses and builds the Docker client, records the daemon's facts in the instance and, on Docker
// hosts, the host name and the runtime folder. Whether a failure stops start-up depends on the environment
// type: only a main instance of type docker needs Docker; elsewhere Docker collection is switched off.
// Initialize (after the host inputs) sets up the Docker inputs and per-container factories in a fixed order
// and starts the container watcher "docker_watcher", which runs every factory for each container.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "configuration/configuration.h"
#include "core/http/canceler.h"
#include "core/result.h"
#include "environment/instance.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::environment::docker {

using DockerClientPtr = std::shared_ptr<pipeline::input::docker::client::Client>;

// The Docker client of [general.docker]: over the Engine API at Url, or over Docker's on-disk records in
// DockerRootFolder when no Url is set, or while no engine answers at its Unix socket (missing, refusing
// connections, or not answering within Timeout; it moves to the Engine API once the engine answers there).
// An engine at a Unix socket is asked for its facts, which `facts` (may be null) then holds; no other
// request is made. Every request to the engine, that one too, gives way once `stop` (may be null) fires.
core::Result<DockerClientPtr> InitDockerClient(
    const configuration::Configuration& configuration,
    std::optional<pipeline::input::docker::client::DaemonInfo>* facts = nullptr,
    std::shared_ptr<core::http::Canceler> stop = nullptr);

// InitDockerClient with the instance's stop, then the daemon's facts added to the instance's info tags and
// base fields; fails with "failed to get docker hostname. %s" when the daemon cannot tell them; they are
// kept in `facts` when given.
core::Result<DockerClientPtr> ConnectDockerClient(Instance& instance,
                                                  pipeline::input::docker::client::DaemonInfo* facts = nullptr);

class Environment final : public environment::Environment {
 public:
  core::Error Initialize(Instance& instance) override;
  core::Error PreInitialize(Instance& instance) override;

  // Stores a per-container factory under its name; a second factory of one name is a programming error.
  void RegisterFactory(std::shared_ptr<pipeline::watcher::Factory> factory);

  // The per-container factories the container watcher will run; emptied by every PreInitialize.
  std::map<std::string, std::shared_ptr<pipeline::watcher::Factory>, std::less<>> DockerWatcherFactories;

  // The set-up steps of Initialize, in its order. Each returns the error that stops start-up.
  core::Error initDockerEventsCollection(Instance& instance);
  core::Error initDockerAPICollection(Instance& instance);
  core::Error setupStats(Instance& instance);
  core::Error setupNetStats(Instance& instance);
  core::Error setupNetSocketTable(Instance& instance);
  // The application logs of container volumes ([input.app_logs]).
  core::Error setupApplicationLogs(Instance& instance);
  // The standard output and error of containers ([input.files], [pipe.join], [pipe.join::]).
  core::Error setupContainerLogs(Instance& instance);
  // The container watcher over every registered factory, closed at order 300.
  core::Error setupWatcher(Instance& instance);
  // The last step of PreInitialize: the enrichment of process statistics ([input.proc_stats]), added to the
  // instance's process-statistics pipes.
  core::Error setupProcStats(Instance& instance);

 private:
  core::Error initDockerClient(Instance& instance);

  // The engine's log driver of containers that name none, as it told when the client connected; empty when
  // it did not.
  std::string defaultLogDriver_;
};

// The window of a Docker event stream: the [general.docker] timeout times 8/10, truncated to whole
// nanoseconds; zero fails with "general docker configuration cannot have 0 timeout".
core::Result<core::Duration> DockerWindow(const configuration::Configuration& configuration);

}  // namespace fernwick::environment::docker
