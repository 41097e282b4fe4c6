// The real daemon used the way a careless or hostile user would: kernel files behind links among the logs,
// hundreds of idle or slow peers on its HTTP server, secrets in settings that do not parse, a stop signal
// during a start-up that fails, a low open-file limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/fake_hec.h"
#include "testing/net.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

namespace fs = std::filesystem;
using fernwick::testing::Process;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Polls until the process ended; false (and the process killed) when `limit` passes first.
bool Ends(Process& process, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process.running()) return true;
    std::this_thread::sleep_for(20ms);
  }
  process.Signal(SIGKILL);
  process.Wait();
  return false;
}

// A connection to the daemon's port whose reads give up after a generous limit.
std::unique_ptr<fernwick::testing::Conn> Dial(int port) {
  const int fd = fernwick::testing::DialLoopback("127.0.0.1", port);
  if (fd < 0) return nullptr;
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return std::make_unique<fernwick::testing::Conn>(fd, nullptr);
}

// Sends one request that asks for the connection to be closed; the whole answer, empty when none came.
std::string Exchange(int port, const std::string& request) {
  auto conn = Dial(port);
  if (!conn || !conn->WriteAll(request)) return "";
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = conn->Read(buf, sizeof(buf))) > 0;) answer.append(buf, static_cast<size_t>(n));
  return answer;
}

class HarshUseTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(logs_); }

  // The configuration: the collector, with `splunk` keys replacing its own, further `sections`, and the
  // HTTP server on a port the system picks when `serve` is set.
  void Configure(const std::string& splunk, const std::string& sections = "", bool serve = false) {
    std::ofstream(conf_) << "[general]\n"
                         << "dataPath = " << dir_.Path("data") << "\n"
                         << "logLevel = info\n"
                         << "defaultOutput = splunk\n"
                         << (serve ? "httpServerBinding = 127.0.0.1:0\n" : "")
                         << "[output.splunk]\n"
                         << "url = " << hec_.event_url() << "\n"
                         << "token = " << testing::kHecToken << "\n"
                         << "frequency = 50ms\n"
                         << splunk << sections;
  }

  std::string FilesSection() const {
    return "[input.files::app]\npath = " + logs_ + "\nglob = *.log\npollingInterval = 10ms\n" +
           "walkingInterval = 50ms\n";
  }

  std::unique_ptr<Process> Start(std::map<std::string, std::string> env = {},
                                 const std::string& level = "info") {
    return std::make_unique<Process>(
        std::vector<std::string>{FERNWICK_BINARY, "monitor", "-conf", conf_, "-environment", "linux",
                                 "-log-level", level, "-env-override", "FW_"},
        env, dir_.path());
  }

  bool Healthy(int port) {
    for (int i = 0; i < 3000; i++) {
      if (Exchange(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
              .starts_with("HTTP/1.1 200")) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fernwick::testing::TempDir dir_;
  const std::string logs_ = dir_.Path("logs");
  const std::string conf_ = dir_.Path("fernwick.conf");
  fernwick::testing::FakeHec hec_{{.token = testing::kHecToken}};
};

TEST_F(HarshUseTest, KernelFilesBehindLinksAreSkippedWithOneWarningAndTheDaemonStillStops) {
  std::ofstream(logs_ + "/app.log") << "one\ntwo\n";
  fs::create_symlink("/proc/self/status", logs_ + "/status.log");
  fs::create_symlink("/sys/class/net/lo/mtu", logs_ + "/mtu.log");
  Configure("", FilesSection());
  auto daemon = Start();
  ASSERT_TRUE(hec_.WaitForEvents(2, 60s)) << daemon->Stdout() << daemon->Stderr();
  // Walks go on every 50 ms; the warning about each link is written once.
  ASSERT_TRUE(daemon->WaitForOutput("Failed to open file '" + logs_ + "/mtu.log'", 60s)) << daemon->Stderr();
  ASSERT_TRUE(daemon->WaitForOutput("Failed to open file '" + logs_ + "/status.log'", 60s));
  std::ofstream(logs_ + "/app.log", std::ios::app) << "three\n";
  ASSERT_TRUE(hec_.WaitForEvents(3, 60s));

  daemon->Signal(SIGTERM);
  ASSERT_TRUE(Ends(*daemon, 60s)) << "SIGTERM did not end the daemon";
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  for (const auto& e : hec_.events()) EXPECT_EQ(e.source, logs_ + "/app.log") << e.event;
  EXPECT_EQ(hec_.event_count(), 3u);
  const std::string err = daemon->Stderr();
  const std::string warning = "Failed to open file '" + logs_ +
                              "/status.log'. path is on the kernel file system proc, whose files do not "
                              "report their length";
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
}

TEST_F(HarshUseTest, TheServerAnswersBesideTwoHundredIdleOrSlowPeers) {
  Configure("", "", true);
  auto daemon = Start({}, "debug");
  const int port = fernwick::testing::DaemonHttpPort(*daemon);
  ASSERT_GT(port, 0) << daemon->Stdout() << daemon->Stderr();
  ASSERT_TRUE(Healthy(port)) << daemon->Stdout() << daemon->Stderr();

  // 150 peers that send nothing and 50 that stop in the middle of their header.
  std::vector<std::unique_ptr<fernwick::testing::Conn>> peers;
  for (int i = 0; i < 200; i++) {
    peers.push_back(Dial(port));
    ASSERT_NE(peers.back(), nullptr);
    if (i % 4 == 0) {
      ASSERT_TRUE(peers.back()->WriteAll("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
    }
  }
  EXPECT_THAT(Exchange(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(Exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 200"));

  // A routed path refuses a method it does not serve, also without a body to wait for.
  for (const char* path : {"/healthz", "/metrics"}) {
    EXPECT_THAT(
        Exchange(port, std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
        ::testing::StartsWith("HTTP/1.1 405"))
        << path;
  }

  // A header sent a byte at a time is cut, however short the pauses between the bytes.
  auto slow = Dial(port);
  ASSERT_TRUE(slow->WriteAll("GET /healthz HTTP/1.1\r\n"));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() < deadline) {
    cut = !slow->WriteAll("X") || slow->PeerClosed();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cut) << "a header trickling in held its connection for a minute";

  peers.clear();
  daemon->Signal(SIGTERM);
  EXPECT_TRUE(Ends(*daemon, 60s));
}

TEST_F(HarshUseTest, SecretsStayOutOfMessagesAndHeaderValuesAreChecked) {
  struct Case {
    std::string name;
    std::string extra;                       // configuration
    std::map<std::string, std::string> env;  // override variables
    std::string error;                       // expected on standard error
  } cases[] = {
      {"a URL that does not parse",
       "url = ht!tp://user:PASSWORD@127.0.0.1:1/services/collector\n",
       {},
       "failed to start collector. parse \"ht!tp://127.0.0.1:1/services/collector\": first path segment in "
       "URL cannot contain colon"},
      {"a proxy URL that does not parse",
       "proxyUrl = http://proxyuser:PASSWORD/x@proxy:3128\n",
       {},
       "failed to start collector. parse \"http://proxy:3128\": invalid port \"xxxxx\" after host"},
      {"a token with a control character",
       "",
       {{"FW_TOKEN", "output.splunk__token=PASS\aWORD"}},
       "failed to start collector. key token holds a control character, which an HTTP header cannot carry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.extra);
    auto daemon = Start(c.env, "debug");
    ASSERT_TRUE(Ends(*daemon, 60s));
    EXPECT_EQ(daemon->Wait(), 1);
    EXPECT_THAT(daemon->Stderr(), HasSubstr(c.error));
    EXPECT_THAT(daemon->Stdout() + daemon->Stderr(), Not(HasSubstr("PASSWORD")));
    EXPECT_THAT(daemon->Stdout() + daemon->Stderr(), Not(HasSubstr("user")));
  }
}

TEST_F(HarshUseTest, ATokenEndingInALineBreakStillDelivers) {
  std::ofstream(logs_ + "/app.log") << "hello\n";
  Configure("", FilesSection());
  // As a secret mounted from a file arrives in a variable.
  auto daemon = Start({{"FW_TOKEN", std::string("output.splunk__token=") + testing::kHecToken + "\r\n"}});
  ASSERT_TRUE(hec_.WaitForEvents(1, 60s)) << daemon->Stdout() << daemon->Stderr();
  EXPECT_EQ(hec_.events()[0].event, "hello");
  daemon->Signal(SIGTERM);
  ASSERT_TRUE(Ends(*daemon, 60s));
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
}

TEST_F(HarshUseTest, AStopSignalDuringAStartUpThatFailsDoesNotHangTheExit) {
  // Start-up waits in the configuration's read until the test writes it: the signal lands before it fails.
  ASSERT_EQ(::mkfifo(conf_.c_str(), 0600), 0);
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput("Build date = ", 60s)) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  ASSERT_TRUE(daemon->WaitForOutput("Got signal: terminated", 60s));
  std::ofstream(conf_) << "[general]\ndefaultOutput = nowhere\n";
  ASSERT_TRUE(Ends(*daemon, 60s)) << "the daemon hung on its way out";
  EXPECT_EQ(daemon->Wait(), 1);
  EXPECT_THAT(daemon->Stderr(), HasSubstr("failed to start collector. "));
}

// An add-on waits for the main instance to create the state database, for as long as that takes; a stop
// ends the wait.
TEST_F(HarshUseTest, AStopEndsAnAddOnsWaitForTheStateDatabase) {
  Configure("");
  auto daemon = Start({{"FW_ADDON", "general__addon=true"}});
  ASSERT_TRUE(daemon->WaitForOutput("waiting for daemon set to initialize the db", 60s)) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  // What `docker stop` grants before it kills; before, the wait went on until the database appeared.
  ASSERT_TRUE(Ends(*daemon, 10s)) << "the add-on still waited 10 s after SIGTERM";
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
}

TEST_F(HarshUseTest, TheOpenFileLimitIsRaisedToTheHardLimit) {
  Configure("");
  // The shell lowers its soft limit and becomes the daemon.
  Process daemon({"/bin/sh", "-c",
                  "ulimit -S -n 256 && exec " + std::string(FERNWICK_BINARY) + " monitor -conf " + conf_ +
                      " -environment linux"},
                 {}, dir_.path());
  ASSERT_TRUE(daemon.WaitForOutput("InstanceID = ", 60s)) << daemon.Stderr();
  std::ifstream limits("/proc/" + std::to_string(daemon.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_NE(soft, "256");
  EXPECT_EQ(soft, hard);
  daemon.Signal(SIGTERM);
  EXPECT_TRUE(Ends(daemon, 60s));
}

}  // namespace
}  // namespace fernwick::cmd
