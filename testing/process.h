// Process: a child program started by a test (the real fernwick binary in end-to-end tests), with its
// standard output and error going to files the test can read while it runs.
//
//   testing::Process daemon({binary, "monitor", "-conf", conf}, {{"FERNWICK_LOG_LEVEL", "debug"}}, dir);
//   ASSERT_TRUE(daemon.WaitForOutput("All inputs are closed", std::chrono::seconds(60)));
//   daemon.Signal(SIGTERM);
//   EXPECT_EQ(daemon.Wait(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fernwick::testing {

class Process {
 public:
  // Starts argv[0] with argv, the test's environment plus `env`, and output files in `dir`.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& dir);
  // Kills a child that is still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Signals the child (only ever this test's own child).
  void Signal(int signal);
  // Waits for the child to end; its exit status, or 128 + the signal that ended it.
  int Wait();
  // As Wait, but for at most `limit`: nothing when the child still runs then, which it goes on doing.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);
  bool running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Polls both outputs until `text` appears (true) or `limit` passes (false).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Whether the child holds the file at `path` open now, as its descriptors in /proc show.
  bool HoldsOpen(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_path_;
  std::string err_path_;
};

// The port of the HTTP server of a daemon started at debug level with "httpServerBinding = 127.0.0.1:0":
// the system picks it and the daemon names it in a debug line. 0 when the line did not come within a minute.
int DaemonHttpPort(Process& daemon);

// The environment variable, and its value, that makes a daemon tell a peer's outage after it failed for a
// second instead of ten, for tests that make their peers fail.
inline constexpr const char* kShortPeerOutageVariable = "FERNWICK_TEST_PEER_OUTAGE_BOUND";
inline constexpr const char* kShortPeerOutage = "1s";

}  // namespace fernwick::testing
