// The Docker client of a host whose engine was not there at start (its Unix socket missing): it answers
// from Docker's on-disk container records, and whenever asked whether it follows the engine (the container
// watcher asks at every subscription, and every second between listings) it looks for the engine again;
// once the engine answers, every call goes to the Engine API for good: events, API objects, and removed
// containers torn down. The daemon, or its DaemonSet, often starts before the engine on boot.
//
//   auto client = std::make_shared<EngineOrDiskClient>(url, socket, disk_client, [&] { return NewClient(url,
//   ...); }); client->GetContainers();   // the on-disk records while the engine is away
//   client->FollowsEngine();   // true, and from then on the engine's answers, once the engine is up
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/mutex.h"
#include "core/result.h"
#include "pipeline/input/docker/client/client.h"

namespace fernwick::environment::docker {

class EngineOrDiskClient final : public pipeline::input::docker::client::Client {
 public:
  using ClientPtr = std::shared_ptr<pipeline::input::docker::client::Client>;
  // Builds the Engine-API client; called once the socket is there.
  using Connect = std::function<core::Result<ClientPtr>()>;

  EngineOrDiskClient(std::string url, std::string socket, ClientPtr disk, Connect connect);

  core::Result<pipeline::input::docker::client::Response> GetAPIRequest(std::string_view api_version,
                                                                        std::string_view path,
                                                                        std::string_view query) override;
  core::Result<pipeline::input::docker::client::ContainerPtr> GetContainer(std::string_view id) override;
  core::Result<std::vector<pipeline::input::docker::client::ContainerPtr>> GetContainers() override;
  core::Result<pipeline::input::docker::client::DaemonInfo> GetDaemonInfo() override;
  core::Result<pipeline::input::docker::client::Response> StreamEvents(
      core::Time since, core::Time until,
      const pipeline::input::docker::client::EventFilters& filters) override;
  // Looks for the engine unless it already answered: its socket, then its facts.
  bool FollowsEngine() override;

 private:
  ClientPtr Current();

  const std::string url_;
  const std::string socket_;
  const Connect connect_;
  std::atomic<bool> onEngine_{false};
  std::mutex probe_;  // one look at a time; callers that find it taken go on with the records
  ClientPtr engine_;  // built on the first look that finds the socket; guarded by probe_
  core::Mutex mu_;
  ClientPtr current_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::environment::docker
