// Host log files through the real daemon to a fake collector: a clean restart continues exactly after the
// last delivered line, and a daemon killed while it delivers loses nothing once it runs again.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "testing/fake_hec.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

namespace fs = std::filesystem;
using fernwick::testing::Process;
using namespace std::chrono_literals;

constexpr char kToken[] = "00000000-0000-0000-0000-000000000001";

class HostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    std::ofstream(conf_) << "[general]\n"
                         << "dataPath = " << dir_.Path("data") << "\n"
                         << "logLevel = info\n"
                         << "defaultOutput = splunk\n"
                         << "[output.splunk]\n"
                         << "url = " << hec_.event_url() << "\n"
                         << "token = " << kToken << "\n"
                         << "ackUrl = " << hec_.ack_url() << "\n"
                         << "ackEnabled = true\n"
                         << "frequency = 50ms\n"
                         << "events = 200\n"
                         << "[input.files::app]\n"
                         << "path = " << logs_ << "\n"
                         << "glob = *.log\n"
                         << "pollingInterval = 10ms\n"
                         << "walkingInterval = 100ms\n";
  }

  std::unique_ptr<Process> Start() {
    return std::make_unique<Process>(
        std::vector<std::string>{FERNWICK_BINARY, "monitor", "-conf", conf_, "-environment", "linux"},
        std::map<std::string, std::string>{}, dir_.path());
  }

  void Append(int from, int to) {
    std::ofstream out(logs_ + "/app.log", std::ios::app);
    for (int i = from; i < to; i++) out << "line " << i << "\n";
  }

  // How often each line arrived, by its number.
  std::map<int, int> Arrived() const {
    std::map<int, int> n;
    for (const auto& e : hec_.events()) n[std::stoi(e.event.substr(5))]++;
    return n;
  }

  // Polls until every one of `lines` arrived; false when the limit passes or the daemon ended.
  bool AllArrived(int lines, Process& daemon, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && daemon.running()) {
      if (hec_.event_count() >= static_cast<size_t>(lines) &&
          Arrived().size() == static_cast<size_t>(lines)) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fernwick::testing::TempDir dir_;
  const std::string logs_ = dir_.Path("logs");
  const std::string conf_ = dir_.Path("fernwick.conf");
  fernwick::testing::FakeHec hec_{{.token = kToken, .ack = true}};
};

TEST_F(HostFilesTest, ACleanRestartContinuesExactlyAfterTheLastDeliveredLine) {
  Append(0, 1000);
  auto daemon = Start();
  ASSERT_TRUE(AllArrived(1000, *daemon, 100s)) << daemon->Stdout() << daemon->Stderr();
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  Append(1000, 1500);
  auto again = Start();
  ASSERT_TRUE(AllArrived(1500, *again, 100s)) << again->Stdout() << again->Stderr();
  again->Signal(SIGTERM);
  ASSERT_EQ(again->Wait(), 0) << again->Stderr();
  for (const auto& [line, n] : Arrived()) EXPECT_EQ(n, 1) << "line " << line;
}

TEST_F(HostFilesTest, AKillWhileDeliveringLosesNothing) {
  constexpr int kFirst = 20000;
  Append(0, kFirst);
  // Answers come late, so at any moment some posts are taken but not yet answered or acknowledged.
  hec_.SlowNext(50ms, 1000);
  auto daemon = Start();
  ASSERT_TRUE(hec_.WaitForEvents(2000, 100s)) << daemon->Stdout() << daemon->Stderr();
  // From here posts wait unanswered: the kill lands in the middle of delivery however slow this test is.
  hec_.Hold();
  ASSERT_LT(hec_.event_count(), static_cast<size_t>(kFirst));
  daemon->Signal(SIGKILL);
  EXPECT_EQ(daemon->Wait(), 128 + SIGKILL);
  hec_.Release();

  Append(kFirst, kFirst + 5000);
  auto again = Start();
  ASSERT_TRUE(AllArrived(kFirst + 5000, *again, 150s)) << again->Stdout() << again->Stderr();
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0) << again->Stderr();
  // Every line at least once; what the killed daemon had in flight may come twice.
  const std::map<int, int> arrived = Arrived();
  EXPECT_EQ(arrived.size(), static_cast<size_t>(kFirst + 5000));
  EXPECT_EQ(arrived.begin()->first, 0);
  EXPECT_EQ(arrived.rbegin()->first, kFirst + 4999);
}

}  // namespace
}  // namespace fernwick::cmd
