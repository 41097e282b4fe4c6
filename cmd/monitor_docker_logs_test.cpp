// The daemon's container and application logs end to end: a real Docker Engine runs busybox containers,
// the real daemon (monitor -environment docker) follows them and delivers to a collector that acknowledges
// every batch. Real containers are slow to make, so each test checks several things at once.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/database/db.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/input/file/file.h"
#include "testing/docker_engine.h"
#include "testing/fake_hec.h"
#include "testing/json.h"
#include "testing/occurrences.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

namespace fs = std::filesystem;
using fernwick::testing::DockerEngine;
using fernwick::testing::HecEvent;
using fernwick::testing::Occurrences;
using fernwick::testing::Process;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class MonitorDockerLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    engine_ = DockerEngine::Get(&why);
    if (engine_ == nullptr) GTEST_SKIP() << why;
  }

  void TearDown() override {
    for (const std::string& id : containers_) (void)engine_->Remove(id);
    for (const std::string& name : volumes_) (void)engine_->Api("DELETE", "/volumes/" + name);
  }

  // A volume of this test's own, empty: the engine keeps a named volume across the tests of the binary.
  std::string Volume(const std::string& prefix) {
    static int made = 0;
    volumes_.push_back(fmt::format("{}{}", prefix, ++made));
    return volumes_.back();
  }

  std::unique_ptr<Process> StartDaemon(bool join_section = true) {
    std::ofstream conf(conf_);
    conf << "[general]\n"
         << "dataPath = " << data_ << "\n"
         << "logLevel = info\n"
         << "defaultOutput = splunk\n"
         << "[general.docker]\n"
         << "url = " << (docker_url_.empty() ? engine_->Url() : docker_url_) << "\n"
         << "dockerRootFolder = " << engine_->DataRoot() << "\n"
         << "timeout = " << docker_timeout_ << "\n"
         << "[output.splunk]\n"
         << "url = " << hec_.event_url() << "\n"
         << "ackUrl = " << hec_.ack_url() << "\n"
         << "ackEnabled = true\n"
         << "token = " << testing::kHecToken << "\n"
         << "frequency = " << frequency_ << "\n"
         << "[input.files]\n"
         << "path = " << engine_->DataRoot() << "/containers\n"
         << "pollingInterval = 20ms\n"
         << "walkingInterval = 1s\n"
         << "joinPartialEvents = true\n"
         << "type = docker_logs\n"
         << "[input.app_logs]\n"
         << "root = /\n"
         << "glob = *.log\n"
         << "pollingInterval = 20ms\n"
         << "walkingInterval = 100ms\n"
         << "type = app_logs\n";
    if (events_) conf << "[input.docker_events]\ntype = docker_events\n";
    if (join_section) {
      conf << "[pipe.join]\n"
           << "maxInterval = 100ms\n"
           << "maxWait = 1s\n"
           << "maxSize = 100K\n"
           << "patternRegex = ^[^\\s]\n";
    }
    conf.close();
    auto daemon = std::make_unique<Process>(
        std::vector<std::string>{FERNWICK_BINARY, "monitor", "-conf", conf_, "-environment", "docker"}, env_,
        dir_.path());
    daemon_ = daemon.get();
    return daemon;
  }

  // The daemon, once it follows containers (a container's first line has arrived).
  std::unique_ptr<Process> StartFollowing() {
    auto daemon = StartDaemon();
    const std::string ready = Run({.Cmd = {"sh", "-c", "echo ready; sleep 600"}, .Name = "fw-ready"});
    EXPECT_TRUE(WaitFor([&] { return !hec_.messages(From(ready, "stdout")).empty(); })) << daemon->Stderr();
    return daemon;
  }

  std::string Run(DockerEngine::RunOptions options) {
    core::Result<std::string> id = engine_->Run(options);
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (!id.ok()) return "";
    containers_.push_back(*id);
    return *id;
  }

  static std::function<bool(const HecEvent&)> From(const std::string& id, const std::string& stream) {
    return [id, stream](const HecEvent& e) { return e.source.find(id) != std::string::npos && e.source.ends_with(stream); };
  }
  bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 120s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline || (daemon_ != nullptr && !daemon_->running())) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Waits until every line of `want` (each beginning with `prefix`) has arrived, stops the daemon, and
  // expects that none is missing; the lines that came twice are recorded.
  void ExpectEveryLine(Process& daemon, const std::string& prefix, const std::vector<std::string>& want,
                       std::chrono::seconds limit) {
    const auto delivered = [&] {
      return hec_.messages([&](const HecEvent& e) { return e.event.starts_with(prefix); });
    };
    EXPECT_TRUE(
        WaitFor([&] { return fernwick::testing::CompareDelivery(delivered(), want).missing.empty(); }, limit))
        << daemon.Stderr();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Stderr();
    const fernwick::testing::Delivery d = fernwick::testing::CompareDelivery(delivered(), want);
    EXPECT_THAT(d.missing, ::testing::IsEmpty());
    RecordProperty("repeated_lines", static_cast<int>(d.repeated));
  }

  std::string LogOf(const std::string& id) const {
    return engine_->DataRoot() + "/containers/" + id + "/" + id + "-json.log";
  }

  DockerEngine* engine_ = nullptr;
  std::string docker_url_;          // empty: the engine's own socket
  std::string docker_timeout_ = "10s";
  bool events_ = false;             // [input.docker_events] on
  std::string frequency_ = "50ms";  // of the collector's posts
  std::map<std::string, std::string> env_;  // more of the daemon's environment
  Process* daemon_ = nullptr;  // the running daemon, once started
  fernwick::testing::TempDir dir_;
  const std::string data_ = dir_.Path("data");
  const std::string conf_ = dir_.Path("fernwick.conf");
  fernwick::testing::FakeHec hec_{{.token = testing::kHecToken, .ack = true}};
  std::vector<std::string> containers_;
  std::vector<std::string> volumes_;  // made by Volume, removed after the test
};

std::vector<std::string> Numbered(const std::string& prefix, int n, const std::string& suffix = "") {
  std::vector<std::string> out;
  for (int i = 1; i <= n; i++) out.push_back(prefix + std::to_string(i) + suffix);
  return out;
}

TEST_F(MonitorDockerLogsTest, ContainerLinesArriveOnceInOrderWithTheirContainersSettings) {
  // Running before the daemon starts: found by the listing.
  const std::string a = Run({.Cmd = {"sh", "-c",
                                     "i=1; while [ $i -le 50 ]; do echo out-$i; echo err-$i >&2; i=$((i+1)); done;"
                                     "head -c 20000 /dev/zero | tr '\\0' x; echo; echo out-end; sleep 600"},
                             .Name = "fw-main",
                             .Labels = {{"fernwick.dev/logs-index", "idx-a"}, {"fernwick.dev/logs-type", "st-a"}}});
  const std::string quiet = Run({.Cmd = {"sh", "-c", "echo quiet-1; echo quiet-2; sleep 600"},
                                 .Name = "fw-quiet",
                                 .Labels = {{"fernwick.dev/logs-output", "devnull"}}});
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return !hec_.messages(From(a, "stdout")).empty(); })) << daemon->Stderr();

  // Started while the daemon runs: found by the event stream. The rotating container writes one line, and
  // the rest once that line has arrived: the daemon reads its log from then on, so it follows every
  // rotation, where one made before it reads could be compressed, and a compressed rotation is never read.
  const std::string go = dir_.Path("go");
  fs::create_directories(go);
  const std::string pad(100, 'p');
  const std::string rotating =
      Run({.Cmd = {"sh", "-c",
                   "echo rot-ready; while [ ! -e /go/go ]; do usleep 20000; done; i=1; while [ $i -le 400 ]; do echo rot-$i-" + pad + "; usleep 5000; i=$((i+1)); done;"
                   "echo rot-end; sleep 600"},
           .Name = "fw-rotating",
           .Binds = {go + ":/go"},
           .LogOpts = {{"max-size", "10k"}, {"max-file", "5"}, {"compress", "true"}}});
  const std::string joined = Run({.Cmd = {"sh", "-c", "echo 'START one'; echo mid; echo 'START two'; sleep 600"},
                                  .Name = "fw-joined",
                                  .Labels = {{"fernwick.dev/logs-eventpattern", "^START"}}});
  const std::string leaving = Run({.Cmd = {"sh", "-c", "echo first; sleep 3; echo last-1; echo last-2"}, .Name = "fw-leaving"});
  const std::string restarted = Run({.Cmd = {"sh", "-c", "echo boot"}, .Name = "fw-restarted"});

  ASSERT_TRUE(WaitFor([&] { return !hec_.messages(From(rotating, "stdout")).empty(); })) << daemon->Stderr();
  std::ofstream(go + "/go").close();

  // The leaving container's last lines arrive though it is gone before the daemon reads them.
  ASSERT_TRUE(WaitFor([&] { return !hec_.messages(From(leaving, "stdout")).empty(); })) << daemon->Stderr();
  ASSERT_TRUE(engine_->WaitExit(leaving).ok());
  ASSERT_TRUE(engine_->Remove(leaving).ok());
  std::erase(containers_, leaving);
  ASSERT_TRUE(WaitFor([&] { return hec_.messages(From(leaving, "stdout")).size() == 3; })) << daemon->Stderr();
  EXPECT_THAT(hec_.messages(From(leaving, "stdout")), ElementsAreArray({"first", "last-1", "last-2"}));

  // A restart sends the new start's line only.
  ASSERT_TRUE(WaitFor([&] { return hec_.messages(From(restarted, "stdout")).size() == 1; })) << daemon->Stderr();
  ASSERT_TRUE(engine_->WaitExit(restarted).ok());
  ASSERT_TRUE(engine_->Api("POST", "/containers/" + restarted + "/start").ok());
  ASSERT_TRUE(WaitFor([&] { return hec_.messages(From(restarted, "stdout")).size() == 2; })) << daemon->Stderr();

  ASSERT_TRUE(WaitFor([&] {
    const auto rot = hec_.messages(From(rotating, "stdout"));
    return !rot.empty() && rot.back() == "rot-end";
  })) << daemon->Stderr();
  ASSERT_TRUE(WaitFor([&] {
    const auto out = hec_.messages(From(a, "stdout"));
    return !out.empty() && out.back() == "out-end" && hec_.messages(From(a, "stderr")).size() == 50 &&
           hec_.messages(From(joined, "stdout")).size() == 2;
  })) << daemon->Stderr();

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  // Once each, in order, each stream apart; the line Docker split at 16 KiB is one event again.
  std::vector<std::string> want_out = Numbered("out-", 50);
  want_out.push_back(std::string(20000, 'x'));
  want_out.push_back("out-end");
  EXPECT_THAT(hec_.messages(From(a, "stdout")), ElementsAreArray(want_out));
  EXPECT_THAT(hec_.messages(From(a, "stderr")), ElementsAreArray(Numbered("err-", 50)));
  for (const HecEvent& e : hec_.events(From(a, ""))) {
    ASSERT_EQ(e.index, "idx-a");
    ASSERT_EQ(e.sourcetype, "st-a");
    ASSERT_EQ(e.fields.count("docker_container_name"), 1u) << e.raw;
    ASSERT_EQ(e.fields.at("docker_container_name"), "fw-main");
    ASSERT_EQ(e.fields.at("docker_container_id"), a);
    ASSERT_EQ(e.fields.at("docker_container_image"), DockerEngine::kImage);
  }
  EXPECT_EQ(hec_.events(From(a, "stdout"))[0].source,
            "/docker/logs/" + a + "/fw-main/" + DockerEngine::kImage + ".stdout");
  // Label settings of the container: its own start of a multi-line event.
  EXPECT_THAT(hec_.messages(From(joined, "stdout")), ElementsAreArray({"START one\nmid", "START two"}));
  EXPECT_EQ(hec_.events(From(joined, "stdout"))[0].sourcetype, "docker_logs");
  // Docker's own rotation (several files, compressed) loses and repeats nothing.
  std::vector<std::string> want_rot = Numbered("rot-", 400, "-" + pad);
  want_rot.insert(want_rot.begin(), "rot-ready");
  want_rot.push_back("rot-end");
  EXPECT_THAT(hec_.messages(From(rotating, "stdout")), ElementsAreArray(want_rot));
  bool rotated = false;
  for (const auto& entry : fs::directory_iterator(fs::path(LogOf(rotating)).parent_path())) {
    rotated = rotated || entry.path().string().ends_with(".gz");
  }
  EXPECT_TRUE(rotated) << "the engine compressed no rotation";
  EXPECT_THAT(hec_.messages(From(restarted, "stdout")), ElementsAreArray({"boot", "boot"}));
  // The discarded container sent nothing, yet its position advanced to the end of its log.
  EXPECT_TRUE(hec_.events(From(quiet, "")).empty());
  for (const HecEvent& e : hec_.events()) ASSERT_THAT(e.event, ::testing::Not(HasSubstr("quiet-"))) << e.raw;
  auto db = core::database::OpenWithConfiguration(data_, {});
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto acks = pipeline::input::file::db::NewAckDB(**db, 1h);
  ASSERT_TRUE(acks.ok());
  const auto id = pipeline::input::file::StatFileID(LogOf(quiet));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ((*acks)->GetPos(*id).Pos, static_cast<int64_t>(fs::file_size(LogOf(quiet))));
}

TEST_F(MonitorDockerLogsTest, JoinsThatLabelsAskForWorkWithoutAJoinSection) {
  // 200 stack traces of three lines each, and one line Docker writes in pieces of 16 KiB.
  const std::string traces = Run(
      {.Cmd =
           {"sh", "-c",
            "i=1; while [ $i -le 200 ]; do printf 'Exception %d in main\\n\\tat a.b(%d)\\n\\tat c.d(%d)\\n' "
            "$i $i $i; i=$((i+1)); done; echo Exception end; sleep 600"},
       .Name = "fw-traces",
       .Labels = {{"fernwick.dev/logs-joinmultiline", "true"},
                  {"fernwick.dev/logs-eventpattern", "^Exception"}}});
  const std::string long_line =
      Run({.Cmd = {"sh", "-c", "head -c 20000 /dev/zero | tr '\\0' y; echo; echo long-end; sleep 600"},
           .Name = "fw-long"});
  auto daemon = StartDaemon(/*join_section=*/false);
  ASSERT_TRUE(WaitFor([&] {
    const auto t = hec_.messages(From(traces, "stdout"));
    const auto l = hec_.messages(From(long_line, "stdout"));
    return !t.empty() && t.back() == "Exception end" && !l.empty() && l.back() == "long-end";
  })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  std::vector<std::string> want;
  for (int i = 1; i <= 200; i++) {
    want.push_back(fmt::format("Exception {} in main\n\tat a.b({})\n\tat c.d({})", i, i, i));
  }
  want.push_back("Exception end");
  EXPECT_THAT(hec_.messages(From(traces, "stdout")), ElementsAreArray(want));
  EXPECT_THAT(hec_.messages(From(long_line, "stdout")),
              ElementsAreArray(std::vector<std::string>{std::string(20000, 'y'), "long-end"}));
}

TEST_F(MonitorDockerLogsTest, ContainersWhoseLogsAreNoJsonFilesAreNamedOnce) {
  auto daemon = StartDaemon();
  const std::string local =
      Run({.Cmd = {"sh", "-c", "echo local-1; sleep 600"}, .Name = "fw-local", .LogDriver = "local"});
  const std::string none = Run({.Cmd = {"sh", "-c", "echo none-1"}, .Name = "fw-none", .LogDriver = "none"});
  ASSERT_TRUE(engine_->WaitExit(none).ok());
  // Started again: the daemon handles the container anew and says nothing more of it.
  ASSERT_TRUE(engine_->Api("POST", "/containers/" + none + "/start").ok());
  ASSERT_TRUE(engine_->WaitExit(none).ok());
  // Its events come before those of a container made after it.
  const std::string plain = Run({.Cmd = {"sh", "-c", "echo plain-1; sleep 600"}, .Name = "fw-plain"});
  ASSERT_TRUE(WaitFor([&] { return !hec_.messages(From(plain, "stdout")).empty(); })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  const std::string err = daemon->Stderr();
  const auto count = [&](const std::string& text) { return fernwick::testing::Occurrences(err, text); };
  EXPECT_EQ(count("container fw-local (" + local +
                  ") uses the local log driver: its logs are not collected, only json-file logs are read"),
            1u)
      << err;
  EXPECT_EQ(count("container fw-none (" + none + ") uses the none log driver"), 1u) << err;
  EXPECT_EQ(count("uses the json-file log driver"), 0u) << err;
  EXPECT_THAT(hec_.messages(From(plain, "stdout")), ElementsAreArray({"plain-1"}));
}

// Containers that each write `lines` numbered lines ("<name>-<n>") over a little more than a second, run
// by the test while the daemon runs: half end a second after their last line and are removed by the engine
// (docker run --rm; a container that lives less long may be gone before the engine answers the inspect of
// its start on a loaded host, and its lines with it), half are removed by force once their last line is in
// their log, a moment after they started at the soonest (docker rm -f). The containers of one Run start at
// once.
class Churn {
 public:
  Churn(DockerEngine& engine, int lines) : engine_(engine), lines_(lines) {}

  void Run(const std::vector<std::string>& names) {
    std::vector<std::thread> starting;
    for (const std::string& name : names) starting.emplace_back([this, name] { Start(name); });
    for (std::thread& t : starting) t.join();
    RemoveDue(std::chrono::steady_clock::now() - kForcedAfter);
  }
  // Removes by force the containers still left once they are done writing.
  void Finish() { RemoveDue(std::chrono::steady_clock::time_point::max()); }

  // The lines the containers should have sent.
  std::vector<std::string> Lines(const std::vector<std::string>& names) const {
    std::vector<std::string> all;
    for (const std::string& name : names) {
      for (std::string& line : Numbered(name + "-", lines_)) all.push_back(std::move(line));
    }
    return all;
  }

 private:
  static constexpr auto kForcedAfter = std::chrono::milliseconds(2500);
  struct Forced {
    std::string id, name;
    std::chrono::steady_clock::time_point started;
  };

  void Start(const std::string& name) {
    const bool auto_remove = started_++ % 2 == 0;
    const std::string script = "i=1; while [ $i -le " + std::to_string(lines_) + " ]; do echo " + name +
                               "-$i; usleep 30000; i=$((i+1)); done" + (auto_remove ? "; sleep 1" : "; sleep 600");
    core::Result<std::string> id =
        engine_.Run({.Cmd = {"sh", "-c", script}, .Name = name, .AutoRemove = auto_remove});
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (!id.ok() || auto_remove) return;
    std::lock_guard<std::mutex> lock(mu_);
    forced_.push_back(Forced{*id, name, std::chrono::steady_clock::now()});
  }
  // Whether the container's last line is in its log, waiting for it a while (a loaded host runs it slowly).
  bool WroteAll(const Forced& c) const {
    const std::string log = engine_.DataRoot() + "/containers/" + c.id + "/" + c.id + "-json.log";
    const std::string last = "\"" + c.name + "-" + std::to_string(lines_) + "\\n\"";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(last) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void RemoveDue(std::chrono::steady_clock::time_point started_before) {
    for (;;) {
      Forced c;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (forced_.empty()) return;
        c = forced_.front();
        if (c.started > started_before) return;
        forced_.pop_front();
      }
      const auto due = c.started + kForcedAfter;
      if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
      EXPECT_TRUE(WroteAll(c)) << c.name << " did not write its lines";
      EXPECT_TRUE(engine_.Remove(c.id).ok()) << c.id;
    }
  }

  DockerEngine& engine_;
  const int lines_;
  std::atomic<int> started_{0};
  std::mutex mu_;
  std::deque<Forced> forced_;
};

// Once the daemon follows containers: `bursts` bursts of `per_burst` Churn containers writing `lines` lines
// each, named <prefix><burst>-<i>; the lines they all should send.
std::vector<std::string> RunChurn(DockerEngine& engine, const std::string& prefix, int bursts, int per_burst,
                                  int lines) {
  Churn churn(engine, lines);
  std::vector<std::string> names;
  for (int burst = 1; burst <= bursts; burst++) {
    std::vector<std::string> these;
    for (int i = 1; i <= per_burst; i++)
      these.push_back(prefix + std::to_string(burst) + "-" + std::to_string(i));
    churn.Run(these);
    names.insert(names.end(), these.begin(), these.end());
  }
  churn.Finish();
  return churn.Lines(names);
}

TEST_F(MonitorDockerLogsTest, ContainersStartedAndRemovedInQuickSuccessionLoseNoLine) {
  auto daemon = StartFollowing();
  ExpectEveryLine(*daemon, "fw-churn-", RunChurn(*engine_, "fw-churn-", 4, 12, 40), 120s);
  EXPECT_THAT(daemon->Stderr(), ::testing::Not(HasSubstr("removed before it could be read")));
}

TEST_F(MonitorDockerLogsTest, ShortContainersInBurstsLoseNoLineToASlowCollector) {
  hec_.SlowNext(500ms, 1 << 20);  // every post answered half a second late
  auto daemon = StartFollowing();
  ExpectEveryLine(*daemon, "fw-burst-", RunChurn(*engine_, "fw-burst-", 2, 10, 50), 180s);
}

TEST_F(MonitorDockerLogsTest, InstantContainersInBurstsLoseNoLineAcrossEventWindows) {
  // Containers that write 30 lines at once and end, removed by the engine as they end (docker run --rm),
  // 24 at a time every 1.5 s for 15 s: event windows of 4 s (a timeout of 5 s) turn over while they come
  // and go, and under that load the engine often removes a container before it answers the inspect of its
  // start, and on a busy host before the watcher gets to its start. Every line arrives all the same. Among
  // them in each burst, two whose log driver writes no file: nothing of theirs is lost, and no loss is told.
  docker_timeout_ = "5s";
  auto daemon = StartFollowing();
  constexpr int kBursts = 10, kPerBurst = 24, kUnlogged = 2, kLines = 30;
  std::vector<std::string> want;
  std::mutex unlogged_mu;
  std::vector<std::string> unlogged;
  for (int burst = 1; burst <= kBursts; burst++) {
    const auto next_burst = std::chrono::steady_clock::now() + 1500ms;
    std::vector<std::thread> starting;
    for (int i = 1; i <= kPerBurst + kUnlogged; i++) {
      const bool logged = i <= kPerBurst;
      const std::string name = "fw-instant-" + std::to_string(burst) + "-" + std::to_string(i);
      if (logged) {
        for (std::string& line : Numbered(name + "-", kLines)) want.push_back(std::move(line));
      }
      starting.emplace_back([&, name, logged] {
        const std::string script =
            "i=1; while [ $i -le " + std::to_string(kLines) + " ]; do echo " + name + "-$i; i=$((i+1)); done";
        core::Result<std::string> id = engine_->Run({.Cmd = {"sh", "-c", script},
                                                     .Name = name,
                                                     .LogDriver = logged ? "json-file" : "none",
                                                     .AutoRemove = true});
        EXPECT_TRUE(id.ok()) << id.error().message();
        if (!logged && id.ok()) {
          std::lock_guard<std::mutex> lock(unlogged_mu);
          unlogged.push_back(*id);
        }
      });
    }
    for (std::thread& t : starting) t.join();
    std::this_thread::sleep_until(next_burst);  // the pace of the bursts, not a wait for the daemon
  }
  ExpectEveryLine(*daemon, "fw-instant-", want, 120s);
  const std::string err = daemon->Stderr();
  for (const std::string& id : unlogged) {
    EXPECT_THAT(err, ::testing::Not(HasSubstr("the log of container " + id + " was removed")))
        << "a container of the none log driver";
  }
  EXPECT_THAT(err, ::testing::Not(HasSubstr("removed before it could be read")));
}

TEST_F(MonitorDockerLogsTest, AStaleSocketWhereTheEngineBelongsIsFollowedOnceAnEngineAnswersThere) {
  // The socket file an engine left behind when it ended, nothing listening on it: the daemon reads the
  // on-disk records until an engine answers there, then follows it, with its containers' events.
  fs::create_directories(dir_.Path("stale"));
  const std::string socket = dir_.Path("stale/docker.sock");
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socket.data(), socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  docker_url_ = "unix://" + socket;
  events_ = true;
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForOutput(
      "until the engine answers at " + docker_url_ + ", as it refuses connections", 60s))
      << daemon->Stderr();
  // An engine starts there.
  fs::remove(socket);
  fs::create_symlink(engine_->Socket(), socket);
  ASSERT_TRUE(daemon->WaitForOutput("the Docker engine at " + docker_url_ + " answers", 60s))
      << daemon->Stderr();

  const std::string id =
      Run({.Cmd = {"sh", "-c", "echo stale-1; echo stale-2; sleep 600"}, .Name = "fw-stale"});
  const auto started = [&] {
    return !hec_.events([&](const HecEvent& e) {
                  if (e.sourcetype != "docker_events") return false;
                  fernwick::testing::Json doc = fernwick::testing::Json::Parse(e.event);
                  return doc["id"] == id && doc["Action"] == "start";
                })
                .empty();
  };
  ASSERT_TRUE(WaitFor([&] { return hec_.messages(From(id, "stdout")).size() >= 2 && started(); }))
      << daemon->Stderr();
  EXPECT_THAT(hec_.messages(From(id, "stdout")), ElementsAreArray({"stale-1", "stale-2"}));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
}

TEST_F(MonitorDockerLogsTest, ApplicationLogsOfAVolumeButNothingItsLinksLeadTo) {
  const std::string volume = Volume("fwappvolume");
  auto daemon = StartDaemon();
  // Links made first; the late file sorts after them, so the walk that finds it has passed them too.
  const std::string id =
      Run({.Cmd = {"sh", "-c",
                   "ln -s /etc/passwd /data/passwd.log; "
                   "ln -s ../../../../../../../../etc/passwd /data/relative.log; "
                   "echo app-1 >> /data/app.log; sleep 1; echo late-1 >> /data/z-late.log; "
                   "echo app-2 >> /data/app.log; sleep 600"},
           .Name = "fw-app",
           .Labels = {{"fernwick.dev/volume.data-logs-name", volume}},
           .Binds = {volume + ":/data"}});
  const auto app = [](const HecEvent& e) { return e.sourcetype == "app_logs"; };
  ASSERT_TRUE(WaitFor([&] { return hec_.messages(app).size() >= 3; })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  const auto by_source = [&](const std::string& source) {
    return hec_.messages([&](const HecEvent& e) { return app(e) && e.source == source; });
  };
  EXPECT_THAT(by_source("/docker/logs/" + volume + ":app.log"), ElementsAreArray({"app-1", "app-2"}));
  EXPECT_THAT(by_source("/docker/logs/" + volume + ":z-late.log"), ElementsAreArray({"late-1"}));
  for (const HecEvent& e : hec_.events()) {
    EXPECT_THAT(e.event, ::testing::Not(HasSubstr("root:"))) << e.source;
  }
  EXPECT_EQ(hec_.messages(app).size(), 3u);
  for (const HecEvent& e : hec_.events(app)) EXPECT_EQ(e.fields.at("docker_container_id"), id);
}

TEST_F(MonitorDockerLogsTest, AnEngineThatComesAfterTheDaemonIsFollowedOnceItAnswers) {
  // The engine's socket appears seconds after the daemon started, as on a host whose engine starts after
  // the daemon's service: until then the daemon reads the on-disk records; then it follows the engine.
  fs::create_directories(dir_.Path("late"));
  const std::string socket = dir_.Path("late/docker.sock");
  docker_url_ = "unix://" + socket;
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForOutput("until the engine answers at " + docker_url_, 60s)) << daemon->Stderr();
  std::this_thread::sleep_for(3s);
  fs::create_symlink(engine_->Socket(), socket);
  ASSERT_TRUE(daemon->WaitForOutput("the Docker engine at " + docker_url_ + " answers", 60s))
      << daemon->Stderr();

  // Containers of the engine from now on, each living about two seconds and removed as soon as it ended:
  // every line arrives, once.
  std::vector<std::string> ids;
  for (int c = 1; c <= 3; c++) {
    const std::string prefix = "late" + std::to_string(c) + "-";
    ids.push_back(Run(
        {.Cmd = {"sh", "-c",
                 "i=1; while [ $i -le 20 ]; do echo " + prefix + "$i; i=$((i+1)); usleep 100000; done"}}));
  }
  for (const std::string& id : ids) {
    ASSERT_TRUE(engine_->WaitExit(id).ok());
    ASSERT_TRUE(engine_->Remove(id).ok());
  }
  for (size_t c = 0; c < ids.size(); c++) {
    const std::vector<std::string> want = Numbered("late" + std::to_string(c + 1) + "-", 20);
    ASSERT_TRUE(WaitFor([&] { return hec_.messages(From(ids[c], "stdout")).size() >= want.size(); }))
        << daemon->Stderr();
    EXPECT_THAT(hec_.messages(From(ids[c], "stdout")), ElementsAreArray(want));
  }
  // A removed container's handlers are closed: nothing keeps its deleted log open.
  for (const std::string& id : ids) {
    EXPECT_TRUE(daemon->WaitForOutput("closing " + id, 60s)) << daemon->Stdout();
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
}

// An operator who is paged on warnings is not paged by a daemon that starts on a healthy host and follows
// its containers.
TEST_F(MonitorDockerLogsTest, AStartAgainstAHealthyEngineLogsNoWarning) {
  auto daemon = StartFollowing();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  EXPECT_THAT(daemon->Stdout(), HasSubstr("docker client: the Engine API at " + engine_->Url() + "\n"));
  EXPECT_EQ(Occurrences(daemon->Stderr(), "WARN "), 0u) << daemon->Stderr();
}

TEST_F(MonitorDockerLogsTest, ACollectorOutageIsToldOnceAndItsEndOnce) {
  // The collector answers 503 to four posts, one a second, and the daemon tells an outage once its peer
  // failed for a second: one warning once the outage has lasted, one line when it is back, nothing per
  // retry, and every line once, in order, also those written while it lasted.
  frequency_ = "1s";
  env_[fernwick::testing::kShortPeerOutageVariable] = fernwick::testing::kShortPeerOutage;
  auto daemon = StartDaemon();
  const std::string id =
      Run({.Cmd = {"sh", "-c", "i=1; while true; do echo tick-$i; i=$((i+1)); usleep 200000; done"}});
  const auto ticks = [&] { return hec_.messages(From(id, "stdout")); };
  ASSERT_TRUE(WaitFor([&] { return !ticks().empty(); })) << daemon->Stderr();
  hec_.Busy(4);
  const std::string peer = "the collector at " + hec_.url();
  ASSERT_TRUE(daemon->WaitForOutput(peer + " has been unreachable", 60s)) << daemon->Stderr();
  ASSERT_TRUE(daemon->WaitForOutput(peer + " answers again", 60s)) << daemon->Stdout();
  // Lines written after the outage come too.
  const size_t at_the_end = ticks().size();
  ASSERT_TRUE(WaitFor([&] { return ticks().size() >= at_the_end + 5; })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  const std::vector<std::string> delivered = ticks();
  EXPECT_THAT(delivered, ElementsAreArray(Numbered("tick-", static_cast<int>(delivered.size()))));
  const std::string err = daemon->Stderr();
  EXPECT_EQ(Occurrences(err, peer + " has been unreachable"), 1u) << err;
  EXPECT_EQ(Occurrences(daemon->Stdout(), peer + " answers again"), 1u);
  EXPECT_EQ(err.find("Retrying in few seconds"), std::string::npos) << err;
}

}  // namespace
}  // namespace fernwick::cmd
