// The Docker section: the Engine API answers, Docker's root folder and the container-log folder hold
// containers with json-file logs, and the cgroup tree shows containers.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "cmd/verify/cgroups.h"
#include "cmd/verify/report.h"
#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "core/regexp.h"
#include "pipeline/input/docker/client/http/client.h"

namespace fernwick::cmd::verify {
namespace {

// A container's folder is named by its id: 64 lower-case hexadecimal digits.
bool IsContainerID(std::string_view name) {
  // The twelve-digit short form that docker prints does not pass.
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Runs four checks one after the other, whatever the earlier ones found, so the report can show a
// good folder beside an API that does not answer. An empty runtime goes through; one that does not
// begin with docker stops after the header.
void verifyReport::verifyDockerConfiguration(const std::string& runtime) {
  if (!conf_.GeneralDocker) return;
  section("Docker configuration");
  if (!runtime.empty() && !runtime.starts_with("docker")) {
    otherRuntime();
    return;
  }
  verifyDockerClient();
  verifyDockerPath();
  verifyDockerCgroup(runtime);
  verifyDockerContainerFiles();
}

// Goes from cheap to costly: the socket file, the client, then a list of the containers. The first
// failure writes the connect line and ends the check, so the report has one connect line whatever
// happens.
void verifyReport::verifyDockerClient() {
  const configuration::Configuration_GeneralDocker& docker = *conf_.GeneralDocker;
  if (docker.Url.empty()) {
    core::log::Warn().Printf("docker does not have URL specified");
    result('x', "connect", "N/A (empty URL)");
    return;
  }
  const std::string shown = ShownURL(docker.Url);
  // Writes the report's half of a failure; the log line differs from step to step and follows each
  // call.
  auto fail = [&](const core::Error& err) {
    failed("connect");
    detail(fmt::format("url = {}, err = {}", shown, err));
  };
  // A unix URL has a file to look up first, so a missing socket is reported with its path and
  // reason rather than as a failed request.
  if (docker.Url.starts_with("unix://")) {
    const std::string socket = docker.Url.substr(sizeof("unix://") - 1);
    struct stat status;
    if (::stat(socket.c_str(), &status) != 0) {
      const core::Error err = core::Error::FromErrno(fmt::format("stat {}", socket), errno);
      fail(err);
      core::log::Error().Printf("cannot read unix socket {}. {}", shown, err);
      return;
    }
  }
  // The version the daemon would speak: the configured one, else the one the Engine names itself.
  core::Result<std::shared_ptr<pipeline::input::docker::client::Client>> client =
      pipeline::input::docker::client::http::NewClient(docker.Url, "test_container_", docker.Timeout,
                                                       general_.AnnotationsSubdomain, docker.ApiVersion);
  if (!client.ok()) {
    fail(client.error());
    core::log::Error().Printf("cannot construct docker client. {}", client.error());
    return;
  }
  // Listing is the real test of the connection. An engine without containers passes too, with
  // containers = 0.
  core::Result<std::vector<pipeline::input::docker::client::ContainerPtr>> containers = (*client)->GetContainers();
  if (!containers.ok()) {
    fail(containers.error());
    core::log::Error().Printf("failed to get containers. {}", containers.error());
    return;
  }
  core::log::Info().Printf("verified docker client. received {} containers", containers->size());
  ok("connect");
  detail(fmt::format("containers = {}", containers->size()));
}

void verifyReport::verifyDockerPath() {
  const std::string& root = conf_.GeneralDocker->DockerRootFolder;
  core::Result<std::vector<DirEntry>> entries = ReadDir(root);
  if (!entries.ok()) {
    failed("path");
    detail(fmt::format("cannot access {}, err = {}", root, entries.error()));
    core::log::Error().Printf("docker validation failed. cannot access folder {}. {}", root, entries.error());
    return;
  }
  if (entries->empty()) {
    failed("path");
    detail(fmt::format("folder empty {}", root));
    core::log::Warn().Printf("docker runtime folder is empty {}", root);
    return;
  }
  // The log names the containers folder, but the report names the root when no container logs are
  // found, hence the separate arguments.
  verifyContainerFolders("path", core::filepath::Join(root, "containers"), root + "/containers", root,
                         "verified docker runtime root folder");
}

void verifyReport::verifyDockerContainerFiles() {
  const auto& files = conf_.InputContainerFiles;
  if (!files || files->Disabled) return;
  verifyContainerFolders("files", files->Path, files->Path, files->Path, "verified docker container files folder");
}

// Shared by both folder checks. `folder` is what gets read, `shown` stands for it in messages,
// `under` is named in the report when no logs are found, and `check` labels the result line.
void verifyReport::verifyContainerFolders(std::string_view check, const std::string& folder, const std::string& shown,
                                          const std::string& under, std::string_view verified) {
  core::Result<std::vector<DirEntry>> entries = ReadDir(folder);
  if (!entries.ok()) {
    failed(check);
    detail(fmt::format("cannot access {}, err = {}", shown, entries.error()));
    core::log::Error().Printf("docker validation failed. cannot access folder {}. {}", shown, entries.error());
    return;
  }
  if (entries->empty()) {
    failed(check);
    detail(fmt::format("folder empty {}", shown));
    core::log::Warn().Printf("docker containers folder is empty {}", shown);
    return;
  }
  // One container with a log is enough: with three container folders of which two lack their log,
  // the count is 1 and the check passes.
  if (countDockerContainerFolders(folder, *entries) > 0) {
    core::log::Info().Printf("{}", verified);
    ok(check);
    return;
  }
  failed(check);
  detail(fmt::format("no container logs under {}", under));
  core::log::Warn().Printf("could not find container logs under {}", shown);
}

int verifyReport::countDockerContainerFolders(const std::string& folder, const std::vector<DirEntry>& entries) {
  int found = 0;
  for (const DirEntry& entry : entries) {
    if (!entry.dir) continue;
    if (!IsContainerID(entry.name)) {
      core::log::Debug().Printf("does not look like container folder {}", entry.name);
      continue;
    }
    // The id appears twice, as ID/ID-json.log, which is where the json-file driver writes.
    const std::string log = fmt::format("{}/{}/{}-json.log", folder, entry.name, entry.name);
    struct stat status;
    // Only a log that is certainly missing speaks against the folder: one that cannot be looked up for
    // another reason (a denied permission) may well be there.
    if (::stat(log.c_str(), &status) != 0 && errno == ENOENT) {
      core::log::Warn().Printf(
          "docker container log file does not exist {} (verify that JSON logging driver is used by default)", log);
      continue;
    }
    found++;
  }
  return found;
}

void verifyReport::verifyDockerCgroup(const std::string& runtime) {
  const auto& stats = conf_.InputSystem;
  // DisabledHost is optional, and unset counts as disabled, so the tree is read only when it is
  // explicitly false.
  if (!stats || !stats->DisabledHost || *stats->DisabledHost) return;
  // Under cgroup v1 the controllers have their own trees; the one of cpu stands for them here.
  const std::string root = core::filepath::Join(stats->PathCgroups, "cpu");
  core::Result<std::vector<DirEntry>> entries = ReadDir(root);
  if (!entries.ok()) {
    failed("cgroup");
    detail(fmt::format("failed to read {} (error = {})", root, entries.error()));
    return;
  }
  // Without a filter no cgroup is recognised as a container's, as the daemon would recognise none.
  const std::optional<core::Regexp>& filter = conf_.GeneralDocker->ContainersCgroupFilter;
  // Counts cgroups, not containers: a matching cgroup nested in a matching one adds one more.
  const int count = CountCgroups(root, *entries, filter ? *filter : core::Regexp());
  // With a runtime given, zero matches reads IGNORED; without one it fails and shows the filter,
  // to be compared with the host's cgroup paths.
  if (count > 0) {
    ok("cgroup");
    detail(fmt::format("containers = {}", count));
  } else if (!runtime.empty()) {
    result('-', "cgroup", "IGNORED");
    detail("orchestration framework is in use");
  } else {
    failed("cgroup");
    detail(fmt::format("containers = {} (with cgroup filter = {})", count, filter ? filter->String() : ""));
  }
}

}  // namespace fernwick::cmd::verify
