// Host log files through the real daemon to a fake collector: a clean restart continues exactly after the
// last delivered line, a daemon killed while it delivers loses nothing once it runs again, and a line its
// writer flushes in pieces arrives as one event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/eventually.h"
#include "testing/fake_hec.h"
#include "testing/net.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

namespace fs = std::filesystem;
using fernwick::testing::Process;
using namespace std::chrono_literals;

class HostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    WriteConf(hec_.url());
  }

  // The collector at `base`; `output` replaces the batching settings, `files` adds keys to the files section,
  // `general` to [general].
  void WriteConf(const std::string& base, const std::string& output = "frequency = 50ms\nevents = 200\n",
                 const std::string& walking = "100ms", const std::string& files = "",
                 const std::string& general = "") {
    std::ofstream(conf_, std::ios::trunc) << "[general]\n"
                                          << general << "dataPath = " << dir_.Path("data") << "\n"
                                          << "logLevel = info\n"
                                          << "defaultOutput = splunk\n"
                                          << "[output.splunk]\n"
                                          << "url = " << base << fernwick::testing::FakeHec::kEventPath << "\n"
                                          << "token = " << testing::kHecToken << "\n"
                                          << "ackUrl = " << base << fernwick::testing::FakeHec::kAckPath << "\n"
                                          << "ackEnabled = true\n"
                                          << output << "[input.files::app]\n"
                                          << "path = " << logs_ << "\n"
                                          << "glob = *.log\n"
                                          << "pollingInterval = 10ms\n"
                                          << "walkingInterval = " << walking << "\n"
                                          << files;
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

  // Polls until the daemon ended; false when the limit passes first.
  static bool Ends(Process& daemon, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (daemon.running()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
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

  // What a failed AllArrived reports: how many lines arrived, and the daemon's log.
  std::string ArrivedOf(int lines, Process& daemon) const {
    return std::to_string(Arrived().size()) + " of " + std::to_string(lines) + " arrived\n" + daemon.Stderr();
  }

  // Appends `bytes` to `name` under the followed folder in one write, as a writer's flush does.
  void Flush(const std::string& name, std::string_view bytes) const {
    const int fd = ::open((logs_ + "/" + name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  // How often each text arrived.
  std::map<std::string, int> Texts() const {
    std::map<std::string, int> n;
    for (const auto& e : hec_.events()) n[e.event]++;
    return n;
  }

  // Polls until `text` arrived; false when the limit passes or the daemon ended.
  bool TextArrived(const std::string& text, Process& daemon, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && daemon.running()) {
      if (Texts().contains(text)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fernwick::testing::TempDir dir_;
  const std::string logs_ = dir_.Path("logs");
  const std::string conf_ = dir_.Path("fernwick.conf");
  fernwick::testing::FakeHec hec_{{.token = testing::kHecToken, .ack = true}};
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

// Files renamed away while the collector answers slowly: each one stands for a few walking intervals, is
// opened in that time and read to its end after the rename, whatever the collector's pace.
TEST_F(HostFilesTest, RenameRotationsUnderASlowCollectorLoseNothing) {
  constexpr int kFiles = 21;
  constexpr int kLines = 5000;
  hec_.SlowNext(2000ms, 1'000'000);
  WriteConf(hec_.url(), "frequency = 500ms\nbatchSize = 4194304\n", "200ms");
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput("watching " + logs_, 60s)) << daemon->Stderr();
  for (int f = 0; f < kFiles; f++) {
    Append(f * kLines, (f + 1) * kLines);
    std::this_thread::sleep_for(1s);  // five walking intervals
    if (f + 1 < kFiles) fs::rename(logs_ + "/app.log", logs_ + "/app.log." + std::to_string(f + 1));
  }
  ASSERT_TRUE(AllArrived(kFiles * kLines, *daemon, 300s)) << ArrivedOf(kFiles * kLines, *daemon);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
}

// SIGTERM while the collector cannot be reached and the writer's queue is full: the daemon ends at once,
// having given up what it could not deliver, and a restart against a collector that answers delivers every
// line, since no stored position moved past one that was not delivered.
TEST_F(HostFilesTest, AShutdownWhileTheCollectorIsDownEndsAndLosesNothing) {
  // About five times what the writer's queue holds (4096 events): the readers fill it and wait for room,
  // and most lines are still unread at the stop.
  constexpr int kTotal = 20000;
  Append(0, kTotal);
  const std::unique_ptr<fernwick::testing::Listener> down = fernwick::testing::Listener::Refusing();
  WriteConf("http://127.0.0.1:" + std::to_string(down->port()), "frequency = 100ms\nevents = 200\n");
  auto daemon = Start();
  // The outage is told once it has lasted a while; the readers have long filled the queue behind the first
  // batch by then.
  ASSERT_TRUE(daemon->WaitForOutput("has been unreachable", 120s)) << daemon->Stderr();
  const auto stop = std::chrono::steady_clock::now();
  daemon->Signal(SIGTERM);
  ASSERT_TRUE(Ends(*daemon, 120s)) << daemon->Stderr();
  RecordProperty("shutdown_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - stop)
                                                     .count()));
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  EXPECT_EQ(hec_.event_count(), 0u);

  WriteConf(hec_.url());
  auto again = Start();
  ASSERT_TRUE(AllArrived(kTotal, *again, 300s)) << again->Stdout() << again->Stderr();
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0) << again->Stderr();
}

// A sparse file (a log truncated by copying whose writer went on at its old offset) reads as megabyte lines
// of zero bytes, each a few megabytes of JSON to post. While they flood the collector, lines written to the
// file beside it arrive behind a few of them, not behind every one the writer would queue: its queue is
// bounded in bytes, and the one pipeline thread hands over to the other file after each megabyte.
TEST_F(HostFilesTest, AFloodingSparseFileLeavesRoomForTheFileBesideIt) {
  constexpr int kLines = 20;
  fernwick::testing::FakeHec::Options options{.token = testing::kHecToken, .ack = true};
  options.keep_if = [](std::string_view e) { return e.empty() || e[0] != '\0'; };
  options.server.record_bodies = false;
  fernwick::testing::FakeHec hec(options);
  // Default batches, each some 38 MB of JSON that the collector under the sanitizers takes about a second to
  // read; on a busy host that grows past the default request timeout, and a batch posted again at each
  // timeout, read again in full, keeps the lines beside it waiting for good.
  WriteConf(hec.url(), "timeout = 10m\n", "100ms", "", "pipelineThreads = 1\n");
  std::ofstream(logs_ + "/sparse.log").close();
  fs::resize_file(logs_ + "/sparse.log", uint64_t{1} << 30);
  std::ofstream(logs_ + "/app.log").close();
  auto daemon = Start();
  ASSERT_TRUE(hec.WaitForEvents(1, 120s)) << daemon->Stderr();

  const size_t flood_before = hec.event_count();
  Append(0, kLines);
  ASSERT_TRUE(fernwick::testing::Eventually([&] { return hec.events().size() == kLines; }, 300s))
      << hec.events().size() << " of " << kLines << " arrived\n"
      << daemon->Stderr();
  const size_t flooded = hec.event_count() - kLines - flood_before;
  EXPECT_LE(flooded, 64u) << "megabyte lines of the sparse file delivered before the lines beside it";
  EXPECT_LT(hec.event_count(), size_t{1024} + kLines) << "the sparse file is still being read";
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
}

// Hundreds of files on the shared pool through rename rotations, a kill in the middle of delivering a
// backlog and a clean stop: every line arrives. A file is renamed right after lines are written to it, so
// those are read after the rename; the next rotation waits until the files that took the renamed ones'
// place were found and read.
TEST_F(HostFilesTest, ManyFilesRotatedKilledAndStoppedLoseNothing) {
  constexpr int kFiles = 200;
  std::vector<std::ofstream> files(kFiles);
  auto path = [&](int f) { return logs_ + "/f" + std::to_string(f) + ".log"; };
  int written = 0;
  auto write = [&](int lines_per_file) {
    for (int f = 0; f < kFiles; f++) {
      if (!files[f].is_open()) files[f].open(path(f), std::ios::app);
      for (int i = 0; i < lines_per_file; i++) files[f] << "line " << written++ << "\n";
      files[f].flush();
    }
  };
  int rotations = 0;
  auto rotate_half = [&] {
    rotations++;
    for (int f = rotations % 2; f < kFiles; f += 2) {
      files[f].close();
      // Renamed files are kept: a new file on the inode of a deleted one, in the same folder, goes on from
      // the deleted one's stored position when that lies within the head whose checksum tells files apart.
      fs::rename(path(f), path(f) + "." + std::to_string(rotations));
    }
  };

  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput("watching " + logs_, 60s)) << daemon->Stderr();
  for (const int stop : {SIGKILL, SIGTERM, SIGKILL}) {
    for (int round = 0; round < 2; round++) {
      write(5);
      ASSERT_TRUE(AllArrived(written, *daemon, 120s)) << ArrivedOf(written, *daemon);
      write(5);
      rotate_half();
      write(5);
    }
    // Renamed files are followed only while the daemon runs: they are read to their end before it stops.
    ASSERT_TRUE(AllArrived(written, *daemon, 120s)) << ArrivedOf(written, *daemon);
    write(50);
    std::this_thread::sleep_for(100ms);
    daemon->Signal(stop);
    EXPECT_EQ(daemon->Wait(), stop == SIGKILL ? 128 + SIGKILL : 0) << daemon->Stderr();
    daemon = Start();
  }
  write(5);
  ASSERT_TRUE(AllArrived(written, *daemon, 120s)) << ArrivedOf(written, *daemon);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
}

// Writers that flush lines in pieces, as C stdio does in 4 KiB blocks whatever the line boundaries, or a
// program that writes a line in two steps: the reader reaches the end of the file between the pieces of a
// line again and again, and every line still arrives whole, once.
TEST_F(HostFilesTest, LinesFlushedInPiecesArriveWholeExactlyOnce) {
  constexpr int kBlockLines = 20000;
  constexpr int kHalvedLines = 40;
  std::vector<std::string> expected;
  std::string blocks;
  for (int i = 0; i < kBlockLines; i++) {
    expected.push_back(fmt::format("line-{:05} payload-{}", i, std::string(i % 23, 'p')));
    blocks += expected.back() + "\n";
  }
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitForOutput("watching " + logs_, 60s)) << daemon->Stderr();
  // Both files followed before the writers start, so that they are read as they are written.
  for (const std::string name : {"blocks", "halves"}) {
    Flush(name + ".log", "ready-" + name + "\n");
    expected.push_back("ready-" + name);
    ASSERT_TRUE(TextArrived("ready-" + name, *daemon, 60s)) << daemon->Stderr();
  }

  std::thread halves([&] {
    for (int i = 0; i < kHalvedLines; i++) {
      Flush("halves.log", fmt::format("half-{:02} first ", i));
      std::this_thread::sleep_for(50ms);
      Flush("halves.log", "and second\n");
    }
  });
  for (size_t at = 0; at < blocks.size(); at += 4096) {
    Flush("blocks.log", std::string_view(blocks).substr(at, 4096));
    std::this_thread::sleep_for(1ms);
  }
  halves.join();
  for (int i = 0; i < kHalvedLines; i++) expected.push_back(fmt::format("half-{:02} first and second", i));

  ASSERT_TRUE(hec_.WaitForEvents(expected.size(), 120s)) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  std::map<std::string, int> arrived = Texts();
  int wrong = 0;
  for (const std::string& line : expected) {
    const int n = arrived[line];
    if (n != 1 && wrong++ < 10) ADD_FAILURE() << "\"" << line << "\" arrived " << n << " times";
    arrived.erase(line);
  }
  for (const auto& [text, n] : arrived) {
    if (wrong++ < 20) ADD_FAILURE() << "unexpected event \"" << text << "\" (" << n << " times)";
  }
  EXPECT_EQ(wrong, 0);
}

// A line whose end has not come: a stop leaves it to the next start, which sends it whole; killed while it
// waits, the daemon sent nothing of it, and the next one sends it as it is once nothing more came for the
// wait (1s unless the section says). Every event arrives once.
TEST_F(HostFilesTest, AnUnfinishedLineSurvivesAStopAndAKillAndArrivesOnce) {
  // One daemon run: for each step its bytes are appended to the file and its text awaited (a lone step's
  // bytes before the daemon starts); then the daemon is ended by `stop`.
  auto run = [&](const std::vector<std::pair<std::string, std::string>>& steps, int stop) {
    if (steps.size() == 1) Flush("app.log", steps[0].first);
    auto daemon = Start();
    for (size_t i = 0; i < steps.size(); i++) {
      if (steps.size() > 1 && !steps[i].first.empty()) Flush("app.log", steps[i].first);
      ASSERT_TRUE(TextArrived(steps[i].second, *daemon, 60s)) << steps[i].second << daemon->Stderr();
    }
    daemon->Signal(stop);
    EXPECT_EQ(daemon->Wait(), stop == SIGKILL ? 128 + SIGKILL : 0) << daemon->Stderr();
  };
  WriteConf(hec_.url(), "frequency = 50ms\nevents = 200\n", "100ms", "unfinishedLineWait = 1h\n");
  // Each write in one go: once its first line arrived, the daemon has read the unfinished one after it.
  run({{"a\nbegin-", "a"}}, SIGTERM);
  run({{"end\nb\n", "b"}}, SIGTERM);
  run({{"c\nheld", "c"}}, SIGKILL);
  WriteConf(hec_.url());
  run({{"", "held"}, {"d\n", "d"}}, SIGTERM);
  run({{"e\n", "e"}}, SIGTERM);

  // "c" was in flight when the daemon was killed: it may come twice.
  std::map<std::string, int> arrived = Texts();
  EXPECT_GE(arrived["c"], 1);
  arrived.erase("c");
  EXPECT_EQ(arrived, (std::map<std::string, int>{
                         {"a", 1}, {"begin-end", 1}, {"b", 1}, {"held", 1}, {"d", 1}, {"e", 1}}));
}

}  // namespace
}  // namespace fernwick::cmd
