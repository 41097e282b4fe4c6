// The list operations of the Kubernetes client that packages outside the Kubernetes integration use: a
// static Prometheus watcher resolves its service and endpoints targets through them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::pipeline::input::kube::client {

class ListService {
 public:
  virtual ~ListService() = default;
  // The cluster address of the named service and the port of its first TCP port, joined by ":"; empty when
  // the service cannot be read, is headless or has no TCP port.
  virtual std::string GetService(std::string_view name) = 0;
};

class ListEndpoint {
 public:
  virtual ~ListEndpoint() = default;
  // "address:port" for every subset, TCP port (only `port` when it is not empty) and address of the named
  // endpoints object; empty when it cannot be read.
  virtual std::vector<std::string> GetEndpoint(std::string_view name, std::string_view port) = 0;
};

class ListClient {
 public:
  virtual ~ListClient() = default;
  virtual std::shared_ptr<ListEndpoint> Endpoints() = 0;
  virtual std::shared_ptr<ListService> Services() = 0;
};

}  // namespace fernwick::pipeline::input::kube::client
