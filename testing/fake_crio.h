// FakeCrio: the CRI-O daemon's HTTP API on a Unix socket: "/containers/<id>" answers the record a test put
// there (404 for an id it does not know), "/info" the daemon's information.
//
//   testing::TempDir dir;
//   testing::FakeCrio crio(dir.Path("crio.sock"));
//   crio.PutContainer("0123...", R"({"name":"k8s_app_web-1","pid":4242})");
//   ... crio client over crio.url() ...
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/http_server.h"

namespace fernwick::testing {

class FakeCrio {
 public:
  explicit FakeCrio(const std::string& socket_path);

  std::string url() const { return server_->url(); }
  HttpServer& server() { return *server_; }

  // The body "/containers/<id>" answers (anything, also text that is not JSON).
  void PutContainer(const std::string& id, std::string body);
  // The body "/info" answers.
  void SetInfo(std::string body);

  // A record shaped as CRI-O writes it.
  static std::string ContainerRecord(const std::string& name, int pid, const std::string& log_path);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> containers_;
  std::string info_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace fernwick::testing
