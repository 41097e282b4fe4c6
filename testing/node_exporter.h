// NodeExporter: a real prometheus-node-exporter (Debian's package) on a loopback port, as a scrape target
// for tests and benchmarks. It listens on a port the kernel picks, which it names in its log.
//
//   testing::NodeExporter exporter(dir.path(), {"--collector.disable-defaults", "--collector.loadavg"});
//   ASSERT_TRUE(exporter.ok()) << exporter.error();
//   ... scrape exporter.url() ...
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"

namespace fernwick::testing {

class NodeExporter {
 public:
  static constexpr const char* kBinary = "/usr/bin/prometheus-node-exporter";

  // Starts the exporter with `args` besides its listen address; its output goes to files in `dir`. Returns
  // once it answers on /metrics, or once it failed (ok() false).
  NodeExporter(const std::string& dir, const std::vector<std::string>& args);
  // Stops it (SIGTERM, then waits).
  ~NodeExporter();
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  bool ok() const { return process_ != nullptr; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/metrics".
  std::string url() const;

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
  std::string error_;
};

}  // namespace fernwick::testing
