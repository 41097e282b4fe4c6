/*
 * Answers the Docker Engine API's read requests on a Unix socket from records that a test sets.
 * Requests arrive in Serve, which checks and strips the version prefix, then picks the answer by
 * path under mu_. The setters take the same lock, so tests can change the state while clients are
 * asking. An inspect can be parked on released_ until the test lets it go. InspectRecord and
 * InfoRecord build bodies for PutContainer and SetInfo.
 */
#include "testing/fake_docker_engine.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace fernwick::testing {
namespace {

// The trailing %c catches leftovers: "1.41" fills two values and is accepted, "1.41x" fills three
// and "1" only one, and both are refused.
std::optional<std::pair<int, int>> ParseVersion(const std::string& text) {
  int major = 0, minor = 0;
  char extra = 0;
  if (std::sscanf(text.c_str(), "%d.%d%c", &major, &minor, &extra) != 2) return std::nullopt;
  // Pairs compare by major, then minor, as numbers: 1.9 is older than 1.41, which a comparison of
  // the texts would get wrong.
  return std::make_pair(major, minor);
}

// Errors are a JSON object with a "message", as the Engine API sends them.
HttpAnswer Message(int status, const std::string& message) {
  return HttpAnswer::Json(status, nlohmann::json{{"message", message}}.dump() + "\n");
}

}  // namespace

// The default /info record is built from options_, not from the parameter, which has been moved
// from. The server is created in the body, after the members that Serve reads have their values.
FakeDockerEngine::FakeDockerEngine(const std::string& socket_path, Options options)
    : options_(std::move(options)),
      info_(InfoRecord("fake-docker-host", options_.server_version)),
      events_(HttpAnswer::Json(200, "")) {
  HttpServer::Options server;
  server.unix_socket = socket_path;
  server_ = std::make_unique<HttpServer>(server);
  // One handler takes the requests, because a version prefix can stand before any endpoint; Serve
  // sorts out the paths.
  server_->Handle("/", [this](const HttpRequest& req) { return Serve(req); });
}

void FakeDockerEngine::PutContainer(const std::string& id, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  // A known id keeps its place in the listing, so putting a container again replaces its record
  // without listing it twice.
  if (!containers_.count(id)) listed_.push_back(id);
  containers_[id] = std::move(body);
}

// Lists an id without a record: /containers/json shows it and its inspect answers 404, as when a
// container goes away between the two requests.
void FakeDockerEngine::ListGone(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  listed_.push_back(id);
}

void FakeDockerEngine::SetInfo(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  info_ = std::move(body);
}

// A non-empty body replaces the list built from the ids; an empty one brings the built list back.
void FakeDockerEngine::SetListing(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  listing_ = std::move(body);
}

// Each /events request gets a copy of this answer; it is not used up.
void FakeDockerEngine::SetEvents(HttpAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  events_ = std::move(answer);
}

// While down, even /_ping answers 500. The method and version checks come first in Serve, so they
// still give 405 and 400.
void FakeDockerEngine::SetDown(bool down) {
  std::lock_guard<std::mutex> lock(mu_);
  down_ = down;
}

// The id is compared with the text in the request's path, so holding a full id does not hold an
// inspect by name or short id.
void FakeDockerEngine::HoldInspect(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  held_.insert(id);
}

// Wakes all waiters, since inspects of different ids share the condition variable; each checks its
// own id again and goes back to waiting if that is still held.
void FakeDockerEngine::ReleaseInspect(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(id);
  }
  released_.notify_all();
}

// The paths as the server recorded them, version prefix included, because Serve strips the prefix
// from a copy.
std::vector<std::string> FakeDockerEngine::paths() const {
  std::vector<std::string> out;
  for (const HttpRequest& r : server_->requests()) out.push_back(r.path);
  return out;
}

// A request passes the method check, then the version check if it names one, then the down switch,
// and only then the endpoints. A path without a version skips the version check.
HttpAnswer FakeDockerEngine::Serve(const HttpRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return Message(405, "method not allowed");
  std::string path = req.path;
  // "/v1.41/info": the version, then the endpoint.
  if (path.size() > 2 && path[1] == 'v' && path[2] >= '0' && path[2] <= '9') {
    // For "/v1.41/info" the second slash is at index 6, so the version is the 4 characters from
    // index 2, "1.41", and the path becomes "/info". "/v1.41" alone leaves "/", which ends in the
    // 404 below.
    const size_t slash = path.find('/', 1);
    const std::string version = path.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    path = slash == std::string::npos ? "/" : path.substr(slash);
    const auto asked = ParseVersion(version);
    // The limits in options_ must read as "major.minor", since their parsed values are used
    // without a check. Both limits are themselves accepted versions.
    const auto newest = ParseVersion(options_.api_version);
    const auto oldest = ParseVersion(options_.min_api_version);
    if (!asked) return Message(400, fmt::format("invalid API version {}", version));
    if (*asked < *oldest) {
      return Message(400, fmt::format("client version {} is too old. Minimum supported API version is {}, please "
                                      "upgrade your client to a newer version",
                                      version, options_.min_api_version));
    }
    if (*asked > *newest) {
      return Message(400, fmt::format("client version {} is too new. Maximum supported API version is {}", version,
                                      options_.api_version));
    }
  }

  // A unique_lock, because the wait for a held inspect has to release and retake it.
  std::unique_lock<std::mutex> lock(mu_);
  if (down_) return Message(500, "the fake engine is down");
  if (path == "/_ping") return HttpAnswer::Text(200, "OK");
  if (path == "/version") {
    return HttpAnswer::Json(200, nlohmann::json{{"Version", options_.server_version},
                                                {"ApiVersion", options_.api_version},
                                                {"MinAPIVersion", options_.min_api_version},
                                                {"GitCommit", "5d6db84"},
                                                {"GoVersion", "go1.19.8"},
                                                {"Os", "linux"},
                                                {"Arch", "amd64"},
                                                {"KernelVersion", "6.1.0-18-amd64"}}
                                         .dump() +
                                         "\n");
  }
  if (path == "/info") return HttpAnswer::Json(200, info_);
  if (path == "/events") return events_;
  // This has to come before the inspect branch: "/containers/json" also starts with "/containers/"
  // and ends with "/json", the two sharing a slash.
  if (path == "/containers/json") {
    if (!listing_.empty()) return HttpAnswer::Json(200, listing_);
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& id : listed_) {
      // The name is made from the id's first six characters and does not follow the name in the
      // container's inspect record.
      list.push_back({{"Id", id}, {"Names", {"/c-" + id.substr(0, 6)}}, {"Image", "busybox:1.36"}, {"State", "running"}});
    }
    return HttpAnswer::Json(200, list.dump() + "\n");
  }
  constexpr std::string_view kContainers = "/containers/";
  if (path.starts_with(kContainers) && path.ends_with("/json")) {
    // The 5 is the length of "/json": "/containers/abc/json" has 20 characters, and 20 - 12 - 5
    // leaves the 3 of "abc".
    const std::string ref = path.substr(kContainers.size(), path.size() - kContainers.size() - 5);
    // Waiting releases mu_, so setters and other requests carry on. The record is looked up only
    // afterwards, so a PutContainer made during the hold decides the answer.
    released_.wait(lock, [&] { return !held_.contains(ref); });
    // The match is exact: a container answers to a name or short id only if a record was put under
    // that text too.
    auto it = containers_.find(ref);
    if (it == containers_.end()) return Message(404, "No such container: " + ref);
    return HttpAnswer::Json(200, it->second);
  }
  return Message(404, "page not found");
}

// Builds an inspect body from the few values in Container and fixed ones for the rest. Nothing is
// stored, so the result has to be passed to PutContainer.
std::string FakeDockerEngine::InspectRecord(const Container& c) {
  nlohmann::json networks = nlohmann::json::object();
  for (const auto& [name, addresses] : c.networks) {
    networks[name] = {{"IPAMConfig", nullptr},
                      {"Links", nullptr},
                      {"Aliases", nullptr},
                      {"NetworkID", "4c8f5e0a1b2c3d4e5f60718293a4b5c6d7e8f90123456789abcdef0123456789"},
                      {"EndpointID", "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0"},
                      {"Gateway", addresses.first.empty() ? "" : "172.18.0.1"},
                      {"IPAddress", addresses.first},
                      {"IPPrefixLen", addresses.first.empty() ? 0 : 16},
                      {"IPv6Gateway", ""},
                      {"GlobalIPv6Address", addresses.second},
                      {"GlobalIPv6PrefixLen", addresses.second.empty() ? 0 : 64},
                      {"MacAddress", "02:42:ac:12:00:02"},
                      {"DriverOpts", nullptr}};
  }
  nlohmann::json mounts = nlohmann::json::array();
  for (const std::vector<std::string>& m : c.mounts) {
    // Each mount must hold four strings: name, source, destination and driver. A driver marks a
    // volume; without one the mount is a bind.
    const bool volume = !m[3].empty();
    mounts.push_back({{"Type", volume ? "volume" : "bind"},
                      {"Name", m[0]},
                      {"Source", m[1]},
                      {"Destination", m[2]},
                      {"Driver", m[3]},
                      {"Mode", volume ? "z" : ""},
                      {"RW", true},
                      {"Propagation", volume ? "" : "rprivate"}});
  }
  // Used as the hostname, which Docker by default takes from the id's first 12 characters; a
  // shorter id is used whole.
  const std::string short_id = c.id.substr(0, 12);
  // `running` decides several fields together: a stopped container gets status "exited", exit code
  // 137 and a fixed end time, a running one exit code 0 and the zero time as FinishedAt. Pid is
  // copied as given in both cases, so a test of a stopped container sets it itself. NetworkMode is
  // the first of the networks, or "none" without any.
  nlohmann::json record = {
      {"Id", c.id},
      {"Created", "2024-05-01T10:00:05.123456789Z"},
      {"Path", "sh"},
      {"Args", {"-c", "sleep 600"}},
      {"State",
       {{"Status", c.running ? "running" : "exited"},
        {"Running", c.running},
        {"Paused", false},
        {"Restarting", false},
        {"OOMKilled", false},
        {"Dead", false},
        {"Pid", c.pid},
        {"ExitCode", c.running ? 0 : 137},
        {"Error", ""},
        {"StartedAt", "2024-05-01T10:00:05.523456789Z"},
        {"FinishedAt", c.running ? "0001-01-01T00:00:00Z" : "2024-05-01T11:00:00.000000001Z"}}},
      {"Image", c.image_id},
      {"ResolvConfPath", "/var/lib/docker/containers/" + c.id + "/resolv.conf"},
      {"HostnamePath", "/var/lib/docker/containers/" + c.id + "/hostname"},
      {"LogPath", "/var/lib/docker/containers/" + c.id + "/" + c.id + "-json.log"},
      {"Name", "/" + c.name},
      {"RestartCount", 0},
      {"Driver", "overlay2"},
      {"Platform", "linux"},
      {"MountLabel", ""},
      {"ProcessLabel", ""},
      {"AppArmorProfile", "docker-default"},
      {"ExecIDs", nullptr},
      {"HostConfig",
       {{"Binds", nullptr},
        {"LogConfig", {{"Type", "json-file"}, {"Config", nlohmann::json::object()}}},
        {"NetworkMode", c.networks.empty() ? "none" : c.networks.begin()->first},
        {"RestartPolicy", {{"Name", "no"}, {"MaximumRetryCount", 0}}},
        {"Memory", 0},
        {"CpuShares", 0}}},
      {"Mounts", mounts},
      {"Config",
       {{"Hostname", short_id},
        {"Domainname", ""},
        {"User", ""},
        {"AttachStdin", false},
        {"AttachStdout", true},
        {"AttachStderr", true},
        {"Tty", false},
        {"OpenStdin", false},
        {"StdinOnce", false},
        {"Env", {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
        {"Cmd", {"sh", "-c", "sleep 600"}},
        {"Image", c.image},
        {"Volumes", nullptr},
        {"WorkingDir", ""},
        {"Entrypoint", nullptr},
        {"OnBuild", nullptr},
        {"Labels", c.labels}}},
      {"NetworkSettings",
       {{"Bridge", ""},
        {"SandboxID", "a1b2c3d4e5f60718293a4b5c6d7e8f90123456789abcdef0123456789abcdef0"},
        {"HairpinMode", false},
        {"Ports", nlohmann::json::object()},
        {"SandboxKey", "/var/run/docker/netns/a1b2c3d4e5f6"},
        {"Networks", networks}}}};
  return record.dump() + "\n";
}

// Only the host name and the server version vary. The constructor uses this for the default
// answer; a test that needs another name passes the result to SetInfo.
std::string FakeDockerEngine::InfoRecord(const std::string& name, const std::string& server_version) {
  nlohmann::json info = {{"ID", "7TRN:IPZB:QYBB:VPBQ:UWS7:CQKM:JJ6A:GLTL:PRVD:JL4R:F2GT:WF2K"},
                         {"Containers", 2},
                         {"ContainersRunning", 1},
                         {"ContainersPaused", 0},
                         {"ContainersStopped", 1},
                         {"Images", 1},
                         {"Driver", "overlay2"},
                         {"DriverStatus", {{"Backing Filesystem", "extfs"}}},
                         {"MemoryLimit", true},
                         {"CgroupDriver", "cgroupfs"},
                         {"CgroupVersion", "1"},
                         {"KernelVersion", "6.1.0-18-amd64"},
                         {"OperatingSystem", "Debian GNU/Linux 12 (bookworm)"},
                         {"OSType", "linux"},
                         {"Architecture", "x86_64"},
                         {"NCPU", 2},
                         {"MemTotal", 8254734336LL},
                         {"DockerRootDir", "/var/lib/docker"},
                         {"Name", name},
                         {"Labels", {"zone=west", "tier=gold"}},
                         {"ServerVersion", server_version},
                         {"Runtimes", {{"runc", {{"path", "runc"}}}}},
                         {"DefaultRuntime", "runc"},
                         {"LiveRestoreEnabled", false},
                         {"Isolation", ""},
                         {"Warnings", nullptr}};
  return info.dump() + "\n";
}

}  // namespace fernwick::testing
