// The Docker client of a host whose engine did not answer at start (its Unix socket missing, refusing
// connections, or the engine not answering in time): it answers from Docker's on-disk container records,
// and a task of its own asks about every second whether the engine answers now, one probe at a time, each
// bounded by the client's timeout. Once the engine answers, every call goes to the Engine API for good
// (containers, events, API objects and statistics alike) and the probing stops. Until then the event stream
// and API requests fail with an error that IsEngineAwaited tells, so that the inputs that need the engine
// wait quietly. The daemon, or its DaemonSet, often starts before the engine on boot. A probe under way
// gives way at once to the daemon's stop, and to the end of the client.
//
//   auto client = std::make_shared<EngineOrDiskClient>(url, socket, disk_client,
//       [&](std::shared_ptr<core::http::Canceler> stop) { return NewClient(url, ..., stop); }, daemon_stop);
//   client->GetContainers();   // the on-disk records while the engine is away
//   client->FollowsEngine();   // true, and from then on the engine's answers, once the engine is up
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/close_signal.h"
#include "core/http/canceler.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/task.h"
#include "pipeline/input/docker/client/client.h"

namespace fernwick::environment::docker {

class EngineOrDiskClient final : public pipeline::input::docker::client::Client {
 public:
  using ClientPtr = std::shared_ptr<pipeline::input::docker::client::Client>;
  // Builds the Engine-API client, whose every request gives way when `stop` fires; called once the socket
  // is there.
  using Connect = std::function<core::Result<ClientPtr>(std::shared_ptr<core::http::Canceler> stop)>;

  // How long the probing task waits after a probe that found no engine.
  static constexpr core::Duration kProbePause = std::chrono::seconds(1);

  // Starts probing at once. `stop` (may be null) is the daemon's: once it fires, the engine is asked
  // nothing more, and a probe under way ends at once.
  EngineOrDiskClient(std::string url, std::string socket, ClientPtr disk, Connect connect,
                     std::shared_ptr<core::http::Canceler> stop = nullptr,
                     core::Clock& clock = core::SystemClock());
  // Stops the probing; a probe under way ends at once.
  ~EngineOrDiskClient() override;
  EngineOrDiskClient(const EngineOrDiskClient&) = delete;
  EngineOrDiskClient& operator=(const EngineOrDiskClient&) = delete;

  core::Result<pipeline::input::docker::client::Response> GetAPIRequest(std::string_view api_version,
                                                                        std::string_view path,
                                                                        std::string_view query) override;
  core::Result<pipeline::input::docker::client::ContainerPtr> GetContainer(std::string_view id) override;
  core::Result<std::vector<pipeline::input::docker::client::ContainerPtr>> GetContainers() override;
  core::Result<pipeline::input::docker::client::ContainerListing> ListContainers() override;
  core::Result<pipeline::input::docker::client::DaemonInfo> GetDaemonInfo() override;
  core::Result<pipeline::input::docker::client::Response> StreamEvents(
      core::Time since, core::Time until,
      const pipeline::input::docker::client::EventFilters& filters) override;
  // Whether the engine answered; asks nothing itself.
  bool FollowsEngine() override { return onEngine_.load(std::memory_order_acquire); }

 private:
  ClientPtr Current();
  // The probing task's body: probes until the engine answers or the client goes.
  void Probe();
  // One look for the engine: its socket, then its facts. True once it answered, and the client follows it.
  bool ProbeOnce();

  const std::string url_;
  const std::string socket_;
  const Connect connect_;
  core::Clock& clock_;
  std::atomic<bool> onEngine_{false};
  ClientPtr engine_;  // built on the first probe that finds the socket; the probing task's only
  core::Mutex mu_;
  ClientPtr current_ FW_GUARDED_BY(mu_);
  core::CloseSignal closing_;
  const std::shared_ptr<core::http::Canceler> gone_;  // fired as the client goes
  // What the engine's requests give way to: the daemon's stop and the client's end.
  const std::shared_ptr<core::http::Canceler> requestsStop_;
  core::Task probing_;  // last: joined before the members above go
};

}  // namespace fernwick::environment::docker
