// DockerEngine: one private Docker Engine (dockerd) per test binary, for tests that need real containers:
// their cgroups, json-file logs and on-disk records, events and the Engine API.
//
//   std::string why;
//   testing::DockerEngine* engine = testing::DockerEngine::Get(&why);
//   if (engine == nullptr) GTEST_SKIP() << why;
//   core::Result<std::string> id = engine->Run({.Cmd = {"sh", "-c", "sleep 600"}});
//   ... /sys/fs/cgroup/cpu/docker/<id>, engine->DataRoot() + "/containers/" + id, engine->Api("GET", ...)
//   EXPECT_TRUE(engine->Remove(*id).ok());
//
// The daemon starts on the first Get of the binary (tests that never ask cost nothing), in a short
// temporary directory D: `dockerd --iptables=false --ip6tables=false --bridge=none --data-root D/data
// --exec-root D/exec --pidfile D/dockerd.pid -H unix://D/docker.sock`, and is ready once GET /_ping
// answers. No registry is involved: the image kImage is imported from a tar of /bin/busybox (the static
// build of busybox-static) and /bin/sh -> busybox. Containers run with --network none unless a test names
// a network of its own. The engine needs root, dockerd (docker.io), setpriv and a static /bin/busybox;
// when it cannot start, Get says why and every later Get says the same without trying again.
//
// A GoogleTest environment ends it after the binary's last test: it removes the containers Run made,
// stops the daemon by its own pid (SIGTERM, then wait) and removes D, unless something is still mounted
// below D (removing through a mount could reach files outside D); D is then left for a look. The daemon
// is also told to stop when the test binary dies (parent-death signal, sent when the thread that started
// it ends: call Get from the test's own thread, as test bodies run, never from a helper thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace fernwick::core::http {
class Client;
}

namespace fernwick::testing {

class Process;

class DockerEngine {
 public:
  // The busybox image every container of the engine runs.
  static constexpr const char* kImage = "fernwick-busybox:test";
  // The API version the requests name.
  static constexpr const char* kApiVersion = "v1.41";

  struct RunOptions {
    std::vector<std::string> Cmd;  // with the image's /bin on PATH: {"sh", "-c", "..."}
    std::string Name;              // empty: the engine picks one
    std::map<std::string, std::string> Labels;
    std::vector<std::string> Env;  // "NAME=value"
    std::vector<std::string> Binds;  // "volume:/path" (a local volume, made on first use) or "/host/dir:/path"
    // The log driver ("local", "none", ...), and its options, such as those of json-file:
    // {"max-size", "10k"}, {"max-file", "3"}, {"compress", "true"}.
    std::string LogDriver = "json-file";
    std::map<std::string, std::string> LogOpts;
    // Resource limits of HostConfig; 0 leaves each unset.
    int64_t Memory = 0;  // bytes
    int64_t CpuPeriod = 0;
    int64_t CpuQuota = 0;
    int64_t CpuShares = 0;
    std::string NetworkMode = "none";  // or a network the test made (POST /networks/create)
    bool AutoRemove = false;           // the engine removes the container once it ends (docker run --rm)
    // The cgroup the container's group is made below (the engine drives cgroups itself, not through systemd):
    // "/kubepods/burstable/pod<uid>" puts it where a kubelet with the cgroupfs driver puts a pod's
    // containers.
    std::string CgroupParent;
  };

  // The engine of this test binary, started on the first call; nullptr, with the reason in `why`, when it
  // cannot start.
  static DockerEngine* Get(std::string* why);

  ~DockerEngine();
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  // The path of the API socket, and the same as a URL ("unix:///...").
  std::string Socket() const;
  std::string Url() const;
  // The engine's --data-root: containers/<id>/ holds a container's records and json-file log.
  std::string DataRoot() const;
  pid_t Pid() const;

  // Creates and starts a container; its full id. Containers may be run and removed from several threads.
  core::Result<std::string> Run(const RunOptions& options);
  // Removes a container, stopping it first if it runs (SIGKILL).
  core::Error Remove(const std::string& id);
  // Waits until the container's main process has ended.
  core::Error WaitExit(const std::string& id);
  // One Engine API call on "/<kApiVersion><path>": the answer's body, or an error (kHttpStatus with the
  // body for a non-2xx answer).
  core::Result<std::string> Api(std::string_view method, std::string_view path, std::string_view body = {},
                                std::string_view content_type = "application/json");

  // Removes the containers Run made and stops the daemon; called once, after the binary's last test.
  void Stop();

 private:
  DockerEngine() = default;
  core::Error Start();
  core::Error ImportImage();

  std::string dir_;  // D
  std::unique_ptr<Process> daemon_;
  std::shared_ptr<core::http::Client> client_;
  std::mutex mu_;
  std::vector<std::string> containers_;  // under mu_: those to remove at the end
};

}  // namespace fernwick::testing
