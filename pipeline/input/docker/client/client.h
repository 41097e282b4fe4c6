// How the rest of the daemon talks to the Docker daemon (Client) and what it knows of one container
// (ContainerInfo). Two clients implement it: one over the Engine API (client/http) and one over Docker's
// on-disk container records (client/disk). The Docker environment picks one at start-up (or, when the
// engine's socket is missing then, one that reads the records until the engine answers) and every Docker
// input and factory uses that one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/http/client.h"
#include "core/result.h"
#include "pipeline/input/docker/client/container_info.h"

namespace fernwick::pipeline::input::docker::client {

// Facts about the daemon, as its "/info" answer names them.
struct DaemonInfo {
  uint64_t MemTotal = 0;  // the host's memory in bytes
  std::string Name;       // the daemon host's name
  std::string KernelVersion;
  std::vector<std::string> Labels;
  std::string OperatingSystem;
  std::string ServerVersion;
  std::string ID;
  std::string LoggingDriver;  // the log driver of a container that names none
};

// The filters of an event stream: each key ("type", "event", ...) with the values it accepts.
using EventFilters = std::map<std::string, std::vector<std::string>>;

using ContainerPtr = std::shared_ptr<const ContainerInfo>;
using Response = std::unique_ptr<core::http::ClientResponse>;

// A listing of the containers: those described, and those listed whose record could not be read (the
// engine did not give it in time, or gave one that does not read): they are there, whatever they are now.
struct ContainerListing {
  std::vector<ContainerPtr> containers;
  std::vector<std::string> unread;  // their ids
};

// How many containers are inspected at once at most: the engine holds an inspect while it starts, stops or
// removes that container (seconds, when many start together), and one inspect after another would hold
// every later one behind it.
constexpr size_t kInspectsAtOnce = 8;

// Safe to call from many tasks at once.
class Client {
 public:
  virtual ~Client() = default;

  // An open answer to GET of `path` under the API version (empty: the client's own) with `query`
  // (already encoded); the caller reads and closes it.
  virtual core::Result<Response> GetAPIRequest(std::string_view api_version, std::string_view path,
                                               std::string_view query) = 0;
  virtual core::Result<ContainerPtr> GetContainer(std::string_view id) = 0;
  // Every container, running or not; one that cannot be described is left out.
  virtual core::Result<std::vector<ContainerPtr>> GetContainers() = 0;
  // The containers as GetContainers lists them, and those listed that could not be described.
  virtual core::Result<ContainerListing> ListContainers() {
    FW_ASSIGN_OR_RETURN(std::vector<ContainerPtr> containers, GetContainers());
    return ContainerListing{std::move(containers), {}};
  }
  virtual core::Result<DaemonInfo> GetDaemonInfo() = 0;
  // The daemon's event stream from `since` to `until` (a zero time leaves that bound out), one JSON object
  // per line; the caller reads and closes it.
  virtual core::Result<Response> StreamEvents(core::Time since, core::Time until, const EventFilters& filters) = 0;
  // Whether the client follows the engine itself (its events and API) rather than only the on-disk records.
  // A client that reads the records while the engine is away moves to the engine for good once it answers;
  // the container watcher asks at every subscription.
  virtual bool FollowsEngine() { return true; }
};

// The failure of a request that only the engine serves (its events, its API), made while a client that
// reads the on-disk records awaits the engine at `url`: an input that needs the engine waits quietly.
inline core::Error EngineAwaited(std::string_view url) {
  return core::Error(fmt::format("the Docker engine at {} does not answer yet", url), core::ErrorKind::kUnavailable);
}
inline bool IsEngineAwaited(const core::Error& err) { return err.Is(core::ErrorKind::kUnavailable); }

}  // namespace fernwick::pipeline::input::docker::client
