/*
 * Chooses the Docker client at start-up and records what the daemon tells about itself.
 * PreInitialize calls initDockerClient, which goes through ConnectDockerClient to
 * InitDockerClient; the last one picks the Engine API, the on-disk records, or the records with a
 * switch to the engine later. Facts fetched while testing the engine travel back up the same path,
 * so that the daemon is not asked for them twice. An error passes up unchanged in kind or wrapped,
 * and PreInitialize alone decides whether it stops start-up.
 */
#include "environment/docker/environment.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/http/url.h"
#include "core/log/log.h"
#include "environment/containers/setup_step.h"
#include "environment/docker/engine_or_disk_client.h"
#include "pipeline/input/docker/client/disk/client.h"
#include "pipeline/input/docker/client/http/client.h"

namespace fernwick::environment::docker {
namespace {

using containers::AddByName;
using pipeline::input::docker::client::DaemonInfo;

constexpr std::string_view kUnixScheme = "unix://";

// The facts that are present, as info tags and base fields; an absent one leaves what is there.
void AddDaemonFacts(Instance& instance, const DaemonInfo& info) {
  if (!info.KernelVersion.empty()) instance.SetInfoTag("kernel_version", info.KernelVersion);
  if (!info.ServerVersion.empty()) {
    instance.SetInfoTag("docker_version", info.ServerVersion);
    instance.BaseFields.V.insert_or_assign("docker_version", info.ServerVersion);
  }
  // Zero counts as not told, like an empty string for the other facts.
  if (info.MemTotal > 0) instance.SetInfoTag("mem_total", info.MemTotal);
  if (!info.OperatingSystem.empty()) instance.SetInfoTag("operating_system", info.OperatingSystem);
  if (!info.Labels.empty()) instance.BaseFields.V.insert_or_assign("docker_labels", info.Labels);
}

// Why the engine's Unix socket `socket`, which is there, is no engine yet: it refuses connections (a
// socket file an engine left behind when it ended), or nothing when something listens.
std::string RefusesConnections(const std::string& socket, core::Error* err) {
  struct stat st;
  // A path that is missing or is no socket gives no reason here; the empty result means only that
  // no refusal was seen.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the closing zero, which the zeroed struct supplies: with the 108
  // bytes of Linux, 107 characters fit and 108 do not.
  if (socket.size() >= sizeof(address.sun_path)) return "";  // the client says what it makes of it
  std::memcpy(address.sun_path, socket.data(), socket.size());
  // Non-blocking, so that a listener with a full backlog fails the connect at once instead of
  // holding up start-up.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "";
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Saved before close(), which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  // A full backlog (EAGAIN) is a listener all the same.
  if (rc == 0 || saved != ECONNREFUSED) return "";
  *err = core::Error::FromErrno("connect " + socket, saved);
  return "it refuses connections";
}

}  // namespace

core::Result<DockerClientPtr> InitDockerClient(const configuration::Configuration& configuration,
                                               std::optional<DaemonInfo>* facts,
                                               std::shared_ptr<core::http::Canceler> stop) {
  const std::optional<configuration::Configuration_GeneralDocker>& docker = configuration.GeneralDocker;
  if (!docker || (docker->Url.empty() && docker->DockerRootFolder.empty())) {
    return core::Error("could not find docker configuration");
  }
  static const configuration::Configuration_General kNoGeneral;
  const configuration::Configuration_General& general = configuration.General ? *configuration.General : kNoGeneral;

  // An empty version is agreed with the daemon on the first request.
  const auto engine = [docker, general](std::shared_ptr<core::http::Canceler> gives_way_to) {
    // The settings are captured by value because EngineOrDiskClient keeps this function and calls
    // it from its probing task, after InitDockerClient has returned.
    return pipeline::input::docker::client::http::NewClient(docker->Url, general.FieldsPrefix,
                                                            docker->Timeout, general.AnnotationsSubdomain,
                                                            docker->ApiVersion, std::move(gives_way_to));
  };
  core::Result<DockerClientPtr> client = DockerClientPtr();
  // True once the engine's client is the choice, even if building it failed: such a failure is
  // returned below and does not lead to the records.
  bool built = false;
  std::string missing_socket;  // the engine's socket, when it is not there yet
  std::string why_missing;     // why a socket that is there is no engine yet
  if (!docker->Url.empty()) {
    core::log::Debug().Printf("constructing HTTP docker client");
    bool usable = true;
    const bool unix_socket = std::string_view(docker->Url).starts_with(kUnixScheme);
    const std::string socket = unix_socket ? docker->Url.substr(kUnixScheme.size()) : "";
    if (unix_socket) {
      struct stat st;
      core::Error refused;
      if (::stat(socket.c_str(), &st) != 0) {
        core::log::Warn().Printf("Cannot use {} to connect to docker. {}", docker->Url,
                                 core::Error::FromErrno("stat " + socket, errno));
        usable = false;
        missing_socket = socket;
      } else if (why_missing = RefusesConnections(socket, &refused); !why_missing.empty()) {
        core::log::Warn().Printf("Cannot use {} to connect to docker. {}", docker->Url, refused);
        usable = false;
        missing_socket = socket;
      }
    }
    if (usable) {
      client = engine(stop);
      built = true;
      // An engine that hangs is as good as none yet: the daemon goes on with the records meanwhile.
      if (client.ok() && unix_socket) {
        // Only a Unix socket is tried here. For another kind of URL `facts` stays empty, and
        // ConnectDockerClient makes the first request.
        core::Result<DaemonInfo> info = (*client)->GetDaemonInfo();
        // The daemon stops: no client is chosen, and start-up ends.
        if (!info.ok() && info.error().Is(core::ErrorKind::kCanceled)) return info.error();
        if (info.ok() && facts != nullptr) *facts = std::move(*info);
        // Only a timeout leads to the records. After any other error the engine's client is kept
        // and `facts` stays empty, so ConnectDockerClient asks again and reports what it gets.
        if (!info.ok() && info.error().Is(core::ErrorKind::kTimeout)) {
          core::log::Warn().Printf("Cannot use {} to connect to docker. {}", docker->Url, info.error());
          why_missing = "it did not answer within " + core::FormatDuration(docker->Timeout);
          built = false;
          missing_socket = socket;
          // Dropped, as EngineOrDiskClient builds an engine client of its own, tied to its own end
          // as well as to `stop`.
          client = DockerClientPtr();
        }
      }
    }
  }
  if (!built) {
    core::log::Debug().Printf("constructing file based docker client");
    client = pipeline::input::docker::client::disk::NewClient(docker->DockerRootFolder, general.FieldsPrefix,
                                                              general.AnnotationsSubdomain);
    // `missing_socket` is set only when a Unix socket was configured but is of no use yet; without
    // it the plain records client stays for good. If the records client could not be built, there
    // is nothing to answer meanwhile, and its error is returned.
    if (client.ok() && !missing_socket.empty()) {
      client = DockerClientPtr(
          std::make_shared<EngineOrDiskClient>(docker->Url, missing_socket, *client, engine, stop));
    }
  }
  // Said once: at info level for the engine, at warn level for the on-disk records, which do much less.
  if (built) {
    core::log::Info().Printf("docker client: the Engine API at {}", core::http::LoggableURL(docker->Url));
  } else if (!missing_socket.empty()) {
    core::log::Warn().Printf("docker client: the on-disk records in {} until the engine answers at {}{}",
                             docker->DockerRootFolder, core::http::LoggableURL(docker->Url),
                             why_missing.empty() ? "" : ", as " + why_missing);
  } else {
    core::log::Warn().Printf(
        "docker client: the on-disk records in {}, as [general.docker] sets no url: docker events and API "
        "objects are not collected, and containers are found by reading the records every 5s: a new or "
        "removed one is noticed up to 5s late, and one that comes and goes in between is not read",
        docker->DockerRootFolder);
  }
  if (!client.ok()) {
    core::log::Debug().Printf("{}", client.error());
    return core::Wrap(client.error(), "failed to create new docker client. {}", client.error());
  }
  return client;
}

core::Result<DockerClientPtr> ConnectDockerClient(Instance& instance, DaemonInfo* facts_out) {
  std::optional<DaemonInfo> facts;
  FW_ASSIGN_OR_RETURN(DockerClientPtr client,
                      InitDockerClient(instance.Configuration, &facts, instance.Stopping));
  // Without facts from the choice of client, the chosen client is asked; while the engine is
  // awaited, that is the on-disk one.
  core::Result<DaemonInfo> info =
      facts ? core::Result<DaemonInfo>(std::move(*facts)) : client->GetDaemonInfo();
  if (!info.ok()) {
    core::log::Debug().Printf("{}", info.error());
    return core::Wrap(info.error(), "failed to get docker hostname. {}", info.error());
  }
  // Must come before the move below, which may leave the strings and labels of `info` empty.
  AddDaemonFacts(instance, *info);
  if (facts_out != nullptr) *facts_out = std::move(*info);
  return client;
}

core::Error Environment::initDockerClient(Instance& instance) {
  DaemonInfo facts;
  core::Result<DockerClientPtr> client = ConnectDockerClient(instance, &facts);
  // Both members are set on failure too, so that no driver or client from an earlier call remains.
  defaultLogDriver_ = client.ok() ? facts.LoggingDriver : "";
  instance.DockerClient = client.ok() ? *client : nullptr;
  return client.error();
}

void Environment::RegisterFactory(std::shared_ptr<pipeline::watcher::Factory> factory) {
  AddByName(DockerWatcherFactories, std::move(factory));
}

core::Error Environment::PreInitialize(Instance& instance) {
  DockerWatcherFactories.clear();
  if (core::Error err = initDockerClient(instance); !err.ok()) {
    // Docker is required only if the type is "docker" and the instance is no add-on. An add-on of
    // type "docker", or an instance of another type, goes on with a null DockerClient, and the
    // error is only logged at debug level.
    const bool addon = instance.Configuration.General && instance.Configuration.General->Addon;
    if (!addon && instance.Type == "docker") return err;
    instance.DockerClient = nullptr;
    core::log::Debug().Printf("failed to configure docker. {}", err);
    return core::Error();
  }
  if (instance.DockerClient == nullptr) return core::Error();

  // A host name that is already set is kept, and the daemon is not asked again for it.
  if (instance.Type == "docker" && instance.Annotations.Host.empty()) {
    core::Result<DaemonInfo> info = instance.DockerClient->GetDaemonInfo();
    if (!info.ok()) {
      core::log::Debug().Printf("failed to get daemon info. {}", info.error());
      return info.error();
    }
    instance.Annotations.Host = info->Name;
  }
  // GeneralDocker is present here: without it InitDockerClient fails, and DockerClient would be
  // null.
  if (instance.Type == "docker") instance.RuntimeFolder = instance.Configuration.GeneralDocker->DockerRootFolder;
  return setupProcStats(instance);
}


}  // namespace fernwick::environment::docker
