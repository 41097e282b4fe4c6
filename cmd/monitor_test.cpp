// The real daemon, started as a process: start-up, its self-metrics server, an orderly shutdown on
// SIGTERM, and the instance identity kept across restarts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>

#include "cmd/commands.h"
#include "cmd/flag_sets.h"
#include "cmd/instance_slot.h"
#include "core/http/client.h"
#include "core/task.h"
#include "testing/eventually.h"
#include "testing/fake_hec.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

using fernwick::testing::Process;

// A failed client, a failed request and an unreadable body all give "", so a caller cannot tell
// them from an empty body. `status` is written only once a response has come; callers set it to 0
// beforehand so that no answer shows as 0.
std::string Get(const std::string& url, int* status = nullptr) {
  core::http::ClientConfiguration conf;
  conf.DefaultTimeout = std::chrono::seconds(5);
  auto client = core::http::NewClient(conf);
  if (!client.ok()) return "";
  core::http::ClientRequest req;
  req.Url = *core::http::URL::Parse(url);
  req.SkipCheckStatus = true;
  auto resp = (*client)->Do(req);
  if (!resp.ok()) return "";
  if (status) *status = (*resp)->Raw()->StatusCode;
  auto body = (*resp)->BodyText();
  EXPECT_TRUE((*resp)->Close().ok());
  return body.ok() ? *body : "";
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = dir_.Path("fernwick.conf");
    std::ofstream(dir_.Path("entropy")) << "3000\n";
    // The port 0 lets the system choose a free one, which LearnPort then finds out. With an
    // interval of 1h, the ALARM-OFF line that a test awaits for 60 s has to come from a check made
    // soon after start-up.
    std::ofstream(conf_) << "[general]\n"
                         << "dataPath = " << dir_.Path("data") << "\n"
                         << "httpServerBinding = 127.0.0.1:0\n"
                         << "logLevel = info\n"
                         << "defaultOutput = splunk\n"
                         << "fields.cluster = prod\n"
                         << "[output.splunk]\n"
                         << "url = " << hec_.event_url() << "\n"
                         << "token = 00000000-0000-0000-0000-000000000001\n"
                         << "[diagnostics::node-entropy]\n"
                         << "settings.interval = 1h\n"
                         << "settings.path = " << dir_.Path("entropy") << "\n";
  }

  // Each start uses the same configuration and so the same data path: a second daemon in a test
  // finds what the first one stored. The flag asks for debug although the file says info, because
  // LearnPort needs a debug line.
  std::unique_ptr<Process> Start() {
    return std::make_unique<Process>(std::vector<std::string>{FERNWICK_BINARY, "monitor", "-conf", conf_,
                                                              "-environment", "linux", "-log-level", "debug"},
                                     std::map<std::string, std::string>{}, dir_.path());
  }

  // The daemon binds a port of the system's choosing and names it in a debug line.
  bool LearnPort(Process& daemon) {
    port_ = fernwick::testing::DaemonHttpPort(daemon);
    return port_ > 0;
  }

  // Tries 3000 times with 20 ms between, so it gives up after 60 s at the earliest. A server that
  // does not listen yet makes Get return "", which is just another try. LearnPort must have set
  // the port before.
  bool WaitHealthy() {
    for (int i = 0; i < 3000; i++) {
      int status = 0;
      if (Get(base() + "/healthz", &status) == "ok" && status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  fernwick::testing::TempDir dir_;
  fernwick::testing::FakeHec hec_;
  std::string conf_;
  int port_ = 0;
};

// From "InstanceID = " up to the line's end, without the newline: "x InstanceID = ab\n" gives
// "InstanceID = ab". Empty when the text is absent, which the caller has to check before comparing
// two of them.
std::string InstanceIdLine(const std::string& out) {
  const size_t at = out.find("InstanceID = ");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

TEST_F(MonitorTest, StartsServesShutsDownInOrderAndKeepsItsIdentity) {
  auto daemon = Start();
  ASSERT_TRUE(LearnPort(*daemon)) << daemon->Stdout() << daemon->Stderr();
  ASSERT_TRUE(WaitHealthy()) << daemon->Stdout() << daemon->Stderr();
  EXPECT_TRUE(daemon->WaitForOutput("ALARM-OFF \"node-entropy\"", std::chrono::seconds(60)));

  int status = 0;
  const std::string metrics = Get(base() + "/metrics", &status);
  EXPECT_EQ(status, 200);
  EXPECT_THAT(metrics, ::testing::StartsWith("[\n  {\n"));
  EXPECT_THAT(metrics, ::testing::HasSubstr("\"Name\": \"logger_info_counter\""));

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  const std::string out = daemon->Stdout();
  const size_t shutting = out.find("Shutting down inputs.");
  const size_t check_closed = out.find("(order 100) closed diagnostics::node-entropy");
  const size_t metrics_closed = out.find("(order 4000) closed metrics");
  const size_t output_closed = out.find("(order 5000) closed output");
  const size_t db_closed = out.find("(order 6000) closed db");
  const size_t exiting = out.find("All inputs are closed. Exiting.");
  // A line that is missing has the position npos, the largest size_t. It then fails as the left
  // side of the next comparison, as nothing is greater; `exiting` stands only on the right and
  // needs its own check below.
  ASSERT_NE(shutting, std::string::npos) << out;
  EXPECT_LT(shutting, check_closed);
  EXPECT_LT(check_closed, metrics_closed);
  EXPECT_LT(metrics_closed, output_closed);
  EXPECT_LT(output_closed, db_closed);
  EXPECT_LT(db_closed, exiting);
  EXPECT_NE(exiting, std::string::npos);
  const std::string identity = InstanceIdLine(out);
  ASSERT_FALSE(identity.empty());

  // The first daemon has ended, so the identity can only come from the data path they share. This
  // one is stopped by SIGINT, which must end it with 0 just as SIGTERM did.
  auto again = Start();
  ASSERT_TRUE(again->WaitForOutput("InstanceID = ", std::chrono::seconds(60)));
  EXPECT_EQ(InstanceIdLine(again->Stdout()), identity);
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(), 0);
}

TEST_F(MonitorTest, AStartUpFailureEndsWithOne) {
  // Only the output "splunk" is configured, so the default names one that does not exist. No
  // signal is sent: the daemon has to end by itself.
  std::ofstream(conf_, std::ios::app) << "[general]\ndefaultOutput = nowhere\n";
  auto daemon = Start();
  EXPECT_EQ(daemon->Wait(), 1);
  EXPECT_THAT(daemon->Stderr(), ::testing::HasSubstr("failed to start collector. "));
}

// The instance owns tasks (the process metrics, the self-metrics server) that use objects of the process,
// such as the system clock: it ends with the monitor road, not among the static objects that end after main
// returns, some of them before it. The road runs in this process here, to see what is left of it.
TEST_F(MonitorTest, NothingOfTheInstanceOutlivesTheMonitorRoad) {
  MonitorFlags& flags = Flags().monitor_flags;
  // The flags belong to the whole process and runMonitor reads them, so their values are kept here
  // and put back for the tests that follow.
  const std::string conf = *flags.conf, kind = *flags.environment, log_level = *flags.log_level;
  *flags.conf = conf_;
  *flags.environment = "linux";
  *flags.log_level = "info";  // not empty: the road leaves the level of this process's log alone
  // Both are declared outside the inner block because the task uses them until it ends, and
  // `result` is read after that.
  StopQueue stop;
  core::Error result;
  // A weak pointer, as a shared one would itself keep the instance alive and spoil the check.
  std::weak_ptr<environment::Instance> seen;
  {
    core::Task road("monitor", [&] { result = runMonitor(stop); });
    // A weak pointer that was never set counts as expired too, so without having seen a live
    // instance the check at the end would prove nothing.
    EXPECT_TRUE(fernwick::testing::Eventually([&] {
      seen = CurrentInstance();
      return !seen.expired();
    }));
    // Does what the signal task does on SIGTERM in the real daemon.
    stop.Put();
  }
  *flags.conf = conf;
  *flags.environment = kind;
  *flags.log_level = log_level;
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_TRUE(seen.expired());
  EXPECT_TRUE(CurrentInstance() == nullptr);
}

}  // namespace
}  // namespace fernwick::cmd
