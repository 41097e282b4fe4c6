// FakeDockerEngine: the Docker Engine API on a Unix socket, for what a real engine cannot show: other API
// versions and their refusals, faults, members in another case, nulls, containers that vanish between the
// listing and their inspection. Paths are versioned ("/v1.41/info") or not ("/info": the engine's own
// version); a version below the engine's minimum or above its own is refused with 400 and the engine's
// message, as real engines do.
//
//   testing::TempDir dir;
//   testing::FakeDockerEngine engine(dir.Path("docker.sock"), {.api_version = "1.47", .min_api_version = "1.24"});
//   engine.PutContainer(id, testing::FakeDockerEngine::InspectRecord({.id = id, .name = "web"}));
//   ... Docker client over engine.url() ...
//   engine.server().requests()   // every request, with its path and query
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/http_server.h"

namespace fernwick::testing {

class FakeDockerEngine {
 public:
  struct Options {
    std::string api_version = "1.41";      // what "/version" names, and the newest version served
    std::string min_api_version = "1.12";  // the oldest version served
    std::string server_version = "20.10.24";
  };

  // The fields of an inspect answer that the records are built from.
  struct Container {
    std::string id;
    std::string name;  // without the leading "/"
    std::string image = "busybox:1.36";
    std::string image_id = "sha256:9c0ae5e4bd5d4a0a8b8b0ec8a1d0a54b2a7a5e6fba5ad4ef4e4a2b4c0d1e2f3a";
    int pid = 0;
    bool running = false;
    std::map<std::string, std::string> labels;
    // network name -> {IPv4, global IPv6}
    std::map<std::string, std::pair<std::string, std::string>> networks;
    // {name, source, destination, driver}; a bind mount has no name and driver
    std::vector<std::vector<std::string>> mounts;
  };

  FakeDockerEngine(const std::string& socket_path, Options options);
  explicit FakeDockerEngine(const std::string& socket_path) : FakeDockerEngine(socket_path, Options()) {}

  std::string url() const { return server_->url(); }
  HttpServer& server() { return *server_; }

  // "/containers/<id>/json" answers `body`; the id is listed by "/containers/json" in the order put.
  void PutContainer(const std::string& id, std::string body);
  // Listed, but inspecting it answers 404, as for a container removed after the listing.
  void ListGone(const std::string& id);
  // The body "/info" answers.
  void SetInfo(std::string body);
  // The answer of "/containers/json" in place of the listing of the containers put.
  void SetListing(std::string body);
  // The answer of "/events" (an empty stream by default).
  void SetEvents(HttpAnswer answer);
  // While down, every request answers 500, as an engine that has lost its store does.
  void SetDown(bool down);
  // Inspects of the container wait, unanswered, until it is released: as the engine holds them while it
  // starts, stops or removes the container. Release before the fake goes.
  void HoldInspect(const std::string& id);
  void ReleaseInspect(const std::string& id);

  // Paths (without query) of the requests so far, in order.
  std::vector<std::string> paths() const;

  // An inspect answer shaped as Docker Engine 20.10 writes it.
  static std::string InspectRecord(const Container& c);
  // An "/info" answer shaped as Docker Engine 20.10 writes it.
  static std::string InfoRecord(const std::string& name, const std::string& server_version);

 private:
  HttpAnswer Serve(const HttpRequest& req);

  Options options_;
  mutable std::mutex mu_;
  std::vector<std::string> listed_;
  std::map<std::string, std::string> containers_;
  std::string listing_;
  std::string info_;
  HttpAnswer events_;
  bool down_ = false;
  std::set<std::string> held_;
  std::condition_variable released_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace fernwick::testing
