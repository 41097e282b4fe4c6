/*
 * Answers container queries from the files Docker keeps under its data root. GetContainers
 * collects ids from directory names and GetContainer checks the id it is given; both then hand the
 * record's path to Read, which parses the record and adds the log driver from the host
 * configuration beside it. ReadRecordFile does the size-limited reading of both files. Nothing is
 * cached, so each call sees the disk as it is then. Requests that need a daemon are counted and
 * answered with an unsupported error.
 */
#include "pipeline/input/docker/client/disk/client.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "pipeline/input/docker/client/record_json.h"
#include "pipeline/input/json_member.h"

namespace fernwick::pipeline::input::docker::client::disk {
namespace {

constexpr const char* kRecordFile = "config.v2.json";
constexpr const char* kHostConfigFile = "hostconfig.json";

// The whole file; nullopt when it does not exist. A larger file than kMaxRecordFile is an error.
core::Result<std::optional<std::string>> ReadRecordFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to a program that another thread may start
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the error and logging may change errno.
    const int err = errno;
    // Absence is not logged here: each caller decides what a missing file means.
    if (err == ENOENT) return std::optional<std::string>();
    core::Error failed = core::Error::FromErrno("open " + path, err);
    core::log::Warn().Printf("Failed to open {}. {}", path, failed);
    return failed;
  }
  std::string text;
  core::Error failed;
  char chunk[64 << 10];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    // A signal interrupted the read before any data came; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = core::Error::FromErrno("read " + path, errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so text never grows past the limit. A file of exactly 16 MiB,
    // which is 256 full chunks of 64 KiB, passes; one more byte fails.
    if (text.size() + static_cast<size_t>(n) > kMaxRecordFile) {
      failed = core::Errorf(core::ErrorKind::kInvalid, "read {}: larger than {} bytes", path, kMaxRecordFile);
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  // An error leaves the loop by break instead of returning, so the descriptor is closed below on
  // every path.
  if (!failed.ok()) core::log::Warn().Printf("Failed to read config file {}. {}", path, failed);
  // A failed close is only logged: the text has been read in full by then and is still returned.
  if (::close(fd) != 0) {
    core::log::Warn().Printf("Failed to close config file {}. {}", path, core::Error::FromErrno("close " + path, errno));
  }
  if (!failed.ok()) return failed;
  return std::optional<std::string>(std::move(text));
}

// Holds only paths, names and counters fixed at construction. The methods share no changing state
// apart from the counters.
class DiskClient final : public Client {
 public:
  DiskClient(std::string root, std::string prefix, std::string annotations_subdomain)
      : docker_root_dir_(std::move(root)),
        prefix_(std::move(prefix)),
        containers_folder_(core::filepath::Join(docker_root_dir_, "containers")),
        annotations_subdomain_(std::move(annotations_subdomain)),
        get_container_counter_(core::metrics::GetCounter("docker_disk_client_get_container_counter")),
        get_containers_counter_(core::metrics::GetCounter("docker_disk_client_get_containers_counter")),
        get_daemon_info_counter_(core::metrics::GetCounter("docker_disk_client_get_daemon_info_counter")),
        stream_events_counter_(core::metrics::GetCounter("docker_disk_client_stream_events_counter")),
        api_request_counter_(core::metrics::GetCounter("docker_disk_client_api_request_counter")) {}

  core::Result<Response> GetAPIRequest(std::string_view, std::string_view, std::string_view) override {
    api_request_counter_->Increment();
    return NotSupported();
  }

  core::Result<ContainerPtr> GetContainer(std::string_view id) override {
    get_container_counter_->Increment();
    // Only a full id names a directory of the containers folder; anything else could lead out of it.
    FW_RETURN_IF_ERROR(CheckContainerID(id));
    const std::string path = RecordPath(id);
    std::shared_ptr<ContainerInfo> info = Read(path);
    // Read gives nullptr for a missing record and for one that does not parse, so both become
    // kNotFound. The reason for a failure is found only in the log.
    if (info == nullptr) return core::Errorf(core::ErrorKind::kNotFound, "could not find container info under {}", path);
    return ContainerPtr(std::move(info));
  }

  core::Result<std::vector<ContainerPtr>> GetContainers() override {
    get_containers_counter_->Increment();
    std::vector<std::string> ids;
    std::error_code ec;
    // The error_code forms report a missing or unreadable folder through ec, where the plain forms
    // would throw. The loop ends as soon as ec is set.
    for (std::filesystem::directory_iterator it(containers_folder_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // symlink_status does not follow links, so a link to a directory is skipped. The separate
      // type_ec matters: an entry that vanishes while being listed is passed over without ending
      // the whole listing.
      if (it->symlink_status(type_ec).type() != std::filesystem::file_type::directory) continue;
      std::string name = it->path().filename().string();
      if (IsContainerID(name)) ids.push_back(std::move(name));
    }
    // An error part way through fails the call and discards the ids found so far, so callers do
    // not take a partial list for the full one.
    if (ec) {
      core::log::Warn().Printf("Failed to list directory {}", containers_folder_);
      return core::Error::FromErrno("open " + containers_folder_, ec.value());
    }
    // Directory order is unspecified; sorting gives the same containers in the same order on each
    // call.
    std::sort(ids.begin(), ids.end());
    std::vector<ContainerPtr> out;
    for (const std::string& id : ids) {
      // A container whose record is missing or does not parse is left out, and the call still
      // succeeds with the rest.
      if (std::shared_ptr<ContainerInfo> info = Read(RecordPath(id))) out.push_back(std::move(info));
    }
    return out;
  }

  core::Result<DaemonInfo> GetDaemonInfo() override {
    get_daemon_info_counter_->Increment();
    // Zero-filled, with one byte less offered to gethostname, so the name is terminated even if it
    // gets cut.
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return core::Error::FromErrno("hostname", errno);
    DaemonInfo info;
    info.Name = name;
    info.OperatingSystem = "linux";
    return info;
  }

  core::Result<Response> StreamEvents(core::Time, core::Time, const EventFilters&) override {
    stream_events_counter_->Increment();
    return NotSupported();
  }

  bool FollowsEngine() override { return false; }

 private:
  static core::Error NotSupported() { return core::Error("not supported", core::ErrorKind::kUnsupported); }

  // The id becomes part of the path unchecked, so callers check it first: GetContainer with
  // CheckContainerID, GetContainers with IsContainerID.
  std::string RecordPath(std::string_view id) const {
    return core::filepath::Join(core::filepath::Join(containers_folder_, id), kRecordFile);
  }

  // The record of one file; nullptr when there is none or it cannot be read (which is logged).
  std::shared_ptr<ContainerInfo> Read(const std::string& path) const {
    core::Result<std::optional<std::string>> text = ReadRecordFile(path);
    // Nothing to log here: ReadRecordFile has already reported a failure, and a missing record is
    // no error.
    if (!text.ok() || !text->has_value()) return nullptr;
    nlohmann::json doc;
    core::Error err = ParseJSON(**text, &doc);
    // A JSON error is carried on as a failed result, so broken JSON and JSON that makes no
    // container record share the one warning below.
    core::Result<std::shared_ptr<ContainerInfo>> info =
        err.ok() ? ContainerFromJSON(doc, RecordSource::kDisk, prefix_, annotations_subdomain_)
                 : core::Result<std::shared_ptr<ContainerInfo>>(err);
    if (!info.ok()) {
      core::log::Warn().Printf("Failed to parse JSON config {}. {}", path, info.error());
      return nullptr;
    }
    (*info)->LogDriver =
        ReadLogDriver(core::filepath::Join(core::filepath::Split(path).first, kHostConfigFile));
    return std::move(*info);
  }

  // The log driver that the container's host configuration names. That file only tells how the logs are
  // kept: when it is missing or unreadable the container is listed all the same, its driver unknown.
  static std::string ReadLogDriver(const std::string& path) {
    core::Result<std::optional<std::string>> text = ReadRecordFile(path);
    if (!text.ok() || !text->has_value()) return "";
    nlohmann::json doc;
    core::Error err = ParseJSON(**text, &doc);
    core::Result<std::string> driver = err.ok() ? LogDriverFromJSON(doc) : core::Result<std::string>(err);
    if (!driver.ok()) {
      // Logged at debug level, below the warning a bad record gets, because the container is still
      // listed.
      core::log::Debug().Printf("failed to read the log driver from {}. {}", path, driver.error());
      return "";
    }
    return std::move(*driver);
  }

  const std::string docker_root_dir_;
  const std::string prefix_;
  // Built from docker_root_dir_. Members are initialised in the order they are declared, so it has
  // to stay below that one.
  const std::string containers_folder_;
  const std::string annotations_subdomain_;
  // The counters come from the metrics registry by name and are not deleted here.
  core::metrics::Counter* get_container_counter_;
  core::metrics::Counter* get_containers_counter_;
  core::metrics::Counter* get_daemon_info_counter_;
  core::metrics::Counter* stream_events_counter_;
  core::metrics::Counter* api_request_counter_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::string docker_root_dir, std::string prefix, std::string annotations_subdomain) {
  return std::make_shared<DiskClient>(std::move(docker_root_dir), std::move(prefix), std::move(annotations_subdomain));
}

}  // namespace fernwick::pipeline::input::docker::client::disk
