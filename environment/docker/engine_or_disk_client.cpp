#include "environment/docker/engine_or_disk_client.h"

#include <sys/stat.h>

#include "core/log/log.h"

namespace fernwick::environment::docker {

namespace client = pipeline::input::docker::client;

EngineOrDiskClient::EngineOrDiskClient(std::string url, std::string socket, ClientPtr disk, Connect connect)
    : url_(std::move(url)),
      socket_(std::move(socket)),
      connect_(std::move(connect)),
      current_(std::move(disk)) {}

EngineOrDiskClient::ClientPtr EngineOrDiskClient::Current() {
  core::MutexLock lock(mu_);
  return current_;
}

bool EngineOrDiskClient::FollowsEngine() {
  if (onEngine_.load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> probing(probe_, std::try_to_lock);
  if (!probing.owns_lock()) return false;
  struct stat st;
  if (::stat(socket_.c_str(), &st) != 0) return false;
  if (engine_ == nullptr) {
    core::Result<ClientPtr> engine = connect_();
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
  onEngine_.store(true, std::memory_order_release);
  return true;
}

core::Result<client::Response> EngineOrDiskClient::GetAPIRequest(std::string_view api_version,
                                                                 std::string_view path,
                                                                 std::string_view query) {
  return Current()->GetAPIRequest(api_version, path, query);
}

core::Result<client::ContainerPtr> EngineOrDiskClient::GetContainer(std::string_view id) {
  return Current()->GetContainer(id);
}

core::Result<std::vector<client::ContainerPtr>> EngineOrDiskClient::GetContainers() {
  return Current()->GetContainers();
}

core::Result<client::DaemonInfo> EngineOrDiskClient::GetDaemonInfo() { return Current()->GetDaemonInfo(); }

core::Result<client::Response> EngineOrDiskClient::StreamEvents(core::Time since, core::Time until,
                                                                const client::EventFilters& filters) {
  return Current()->StreamEvents(since, until, filters);
}

}  // namespace fernwick::environment::docker
