/*
 * Answers two CRI-O endpoints on a Unix socket with bodies held as plain strings. The handlers and
 * the setters share mu_, so a test can change a body while clients are asking, and the next
 * request sees it. Bodies go out as stored, without being parsed.
 */
#include "testing/fake_crio.h"

#include <nlohmann/json.hpp>

namespace fernwick::testing {

FakeCrio::FakeCrio(const std::string& socket_path)
    : info_(R"({"storage_driver":"overlay","storage_root":"/var/lib/containers/storage","cgroup_driver":"systemd","default_id_mappings":{"uids":null,"gids":null}})") {
  HttpServer::Options options;
  options.unix_socket = socket_path;
  server_ = std::make_unique<HttpServer>(options);
  server_->Handle("/containers/", [this](const HttpRequest& req) {
    std::lock_guard<std::mutex> lock(mu_);
    // sizeof counts the closing NUL, hence the minus 1: 12 characters are cut, and
    // "/containers/0123" looks up "0123".
    auto it = containers_.find(req.path.substr(sizeof("/containers/") - 1));
    if (it == containers_.end()) return HttpAnswer::Text(404, "can't find the container with id\n");
    return HttpAnswer::Json(200, it->second);
  });
  server_->Handle("/info", [this](const HttpRequest&) {
    std::lock_guard<std::mutex> lock(mu_);
    return HttpAnswer::Json(200, info_);
  });
}

void FakeCrio::PutContainer(const std::string& id, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  containers_[id] = std::move(body);
}

void FakeCrio::SetInfo(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  info_ = std::move(body);
}

// Only name, pid and log_path vary; the rest is fixed, so tests can compare against constants. The
// result is only a string: it is served once it is passed to PutContainer.
std::string FakeCrio::ContainerRecord(const std::string& name, int pid, const std::string& log_path) {
  nlohmann::json record = {
      {"name", name},
      {"pid", pid},
      {"image", "registry.local/app:1.0"},
      {"image_ref", "registry.local/app@sha256:0123456789abcdef"},
      {"created_time", 1714557605000000000LL},
      {"labels", {{"io.kubernetes.container.name", "app"}, {"io.kubernetes.pod.namespace", "default"}}},
      {"annotations", {{"io.kubernetes.container.restartCount", "0"}}},
      {"crio_annotations", {{"io.container.manager", "cri-o"}}},
      {"log_path", log_path},
      {"root", "/var/lib/containers/storage/overlay/0123/merged"},
      {"sandbox", "fedcba9876543210"},
      {"ip_address", "10.244.0.7"}};
  return record.dump();
}

}  // namespace fernwick::testing
