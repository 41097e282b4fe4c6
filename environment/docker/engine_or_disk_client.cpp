/*
 * Forwards Docker calls to whichever client `current_` holds: at first the one handed in for the
 * on-disk records, then the engine's for good. The probing task makes that one swap under `mu_`,
 * and callers copy the pointer under the same lock but make their request outside it, so a slow
 * request does not hold up the swap. `onEngine_` is set after the swap and gates the two calls
 * that must wait for an engine.
 */
#include "environment/docker/engine_or_disk_client.h"

#include <sys/stat.h>

#include "core/http/url.h"
#include "core/log/log.h"

namespace fernwick::environment::docker {

namespace client = pipeline::input::docker::client;

EngineOrDiskClient::EngineOrDiskClient(std::string url, std::string socket, ClientPtr disk, Connect connect,
                                       std::shared_ptr<core::http::Canceler> stop, core::Clock& clock)
    : url_(core::http::LoggableURL(url)),
      socket_(std::move(socket)),
      connect_(std::move(connect)),
      clock_(clock),
      current_(std::move(disk)),
      gone_(std::make_shared<core::http::Canceler>()),
      requestsStop_(core::http::Canceler::Either(std::move(stop), gone_)),
      probing_("docker-probe", [this] { Probe(); }) {}

EngineOrDiskClient::~EngineOrDiskClient() {
  // A probe under way, whose engine may hold it for the whole timeout, ends at once.
  gone_->Cancel();
  // The canceler ends a request but not the pause between two probes, which listens to `closing_`;
  // both must fire before the join, or it would wait for the clock.
  closing_.Close();
  probing_.Join();
}

EngineOrDiskClient::ClientPtr EngineOrDiskClient::Current() {
  core::MutexLock lock(mu_);
  return current_;
}

void EngineOrDiskClient::Probe() {
  // Once the daemon stops, the engine is asked nothing more.
  while (!closing_.closed() && !requestsStop_->canceled()) {
    if (ProbeOnce()) return;
    if (closing_.WaitFor(kProbePause, clock_)) return;
  }
}

bool EngineOrDiskClient::ProbeOnce() {
  struct stat st;
  if (::stat(socket_.c_str(), &st) != 0) return false;
  // The engine's client is kept when a later step fails, so `connect_` runs again only after it
  // has itself failed.
  if (engine_ == nullptr) {
    core::Result<ClientPtr> engine = connect_(requestsStop_);
    if (!engine.ok()) {
      core::log::Debug().Printf("failed to create new docker client. {}", engine.error());
      return false;
    }
    engine_ = std::move(*engine);
  }
  core::Result<client::DaemonInfo> info = engine_->GetDaemonInfo();
  if (!info.ok()) {
    core::log::Debug().Printf("the Docker engine at {} does not answer yet. {}", url_, info.error());
    return false;
  }
  core::log::Info().Printf(
      "the Docker engine at {} answers: containers, events and API objects are read from it from now on",
      url_);
  {
    core::MutexLock lock(mu_);
    current_ = engine_;
  }
  // Set after `current_`, so that a caller who reads true here also gets the engine from
  // Current().
  onEngine_.store(true, std::memory_order_release);
  return true;
}

core::Result<client::Response> EngineOrDiskClient::GetAPIRequest(std::string_view api_version,
                                                                 std::string_view path,
                                                                 std::string_view query) {
  // Answered here rather than by the records' client, so that callers get the error that
  // IsEngineAwaited recognises.
  if (!FollowsEngine()) return client::EngineAwaited(url_);
  return Current()->GetAPIRequest(api_version, path, query);
}

core::Result<client::ContainerPtr> EngineOrDiskClient::GetContainer(std::string_view id) {
  return Current()->GetContainer(id);
}

core::Result<std::vector<client::ContainerPtr>> EngineOrDiskClient::GetContainers() {
  return Current()->GetContainers();
}

core::Result<client::ContainerListing> EngineOrDiskClient::ListContainers() {
  return Current()->ListContainers();
}

core::Result<client::DaemonInfo> EngineOrDiskClient::GetDaemonInfo() { return Current()->GetDaemonInfo(); }

core::Result<client::Response> EngineOrDiskClient::StreamEvents(core::Time since, core::Time until,
                                                                const client::EventFilters& filters) {
  if (!FollowsEngine()) return client::EngineAwaited(url_);
  return Current()->StreamEvents(since, until, filters);
}

}  // namespace fernwick::environment::docker
