// The real daemon reading a real Docker Engine's events and API objects: what it delivered before a restart
// is not delivered again after it, and what happened while it was down is.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "testing/docker_engine.h"
#include "testing/eventually.h"
#include "testing/fake_hec.h"
#include "testing/json.h"
#include "testing/net.h"
#include "testing/occurrences.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

using fernwick::testing::DockerEngine;
using fernwick::testing::HecEvent;
using fernwick::testing::Json;
using fernwick::testing::Process;
using ::testing::Contains;
using namespace std::chrono_literals;

class MonitorDockerEventsTest : public ::testing::Test {
 protected:
  // `url`: where the daemon looks for the engine, when not at the engine's own socket.
  void WriteConf(const DockerEngine& engine, const std::string& url = "") {
    WriteConf(url.empty() ? engine.Url() : url, engine.DataRoot(), "2s",  // windows of 1.6 s: many reopens
              "[input.docker_api::images]\n"
              "path = /images/json\n"
              "inspectPath = /images/{{.Id}}/json\n"
              "interval = 1s\n");
  }

  // The engine's events and `inputs` (sections), the engine at `url` asked within `timeout`.
  void WriteConf(const std::string& url, const std::string& root, const std::string& timeout,
                 const std::string& inputs) {
    std::ofstream(conf_, std::ios::trunc) << "[general]\n"
                                          << "dataPath = " << dir_.Path("data") << "\n"
                                          << "logLevel = info\n"
                                          << "defaultOutput = splunk\n"
                                          << "[general.docker]\n"
                                          << "url = " << url << "\n"
                                          << "dockerRootFolder = " << root << "\n"
                                          << "timeout = " << timeout << "\n"
                                          << "[output.splunk]\n"
                                          << "url = " << hec_.url() << fernwick::testing::FakeHec::kEventPath << "\n"
                                          << "token = " << testing::kHecToken << "\n"
                                          << "frequency = 50ms\n"
                                          << "[input.docker_events]\n"
                                          << "type = docker_events\n"
                                          << inputs;
  }

  std::unique_ptr<Process> Start() {
    std::filesystem::create_directories(dir_.Path("data"));
    return std::make_unique<Process>(std::vector<std::string>{FERNWICK_BINARY, "monitor", "-conf", conf_,
                                                              "-environment", "docker", "-log-level", "debug"},
                                     std::map<std::string, std::string>{}, dir_.path());
  }

  // Start, once the daemon reads the engine's event stream: with no position stored, it reads the events
  // from when its stream opens.
  std::unique_ptr<Process> StartReadingEvents() {
    std::unique_ptr<Process> daemon = Start();
    EXPECT_TRUE(daemon->WaitForOutput("opening body reader", 1min)) << daemon->Stderr();
    return daemon;
  }

  // Polls the collector until one of its events satisfies `done`, while `daemon` runs.
  bool WaitFor(Process& daemon, const std::function<bool(const HecEvent&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < deadline && daemon.running()) {
      for (const HecEvent& e : hec_.events()) {
        if (done(e)) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static std::function<bool(const HecEvent&)> ContainerEvent(const std::string& id, const std::string& action) {
    return [id, action](const HecEvent& e) {
      if (e.sourcetype != "docker_events") return false;
      Json doc = Json::Parse(e.event);
      return doc["id"] == id && doc["Action"] == action;
    };
  }

  fernwick::testing::TempDir dir_;
  const std::string conf_ = dir_.Path("fernwick.conf");
  fernwick::testing::FakeHec hec_{{.token = testing::kHecToken}};
};

// A stand-in for the engine's Unix socket: every connection it accepts is held unanswered until Release,
// then passed through to the engine's own socket, both ways, until either side ends it.
class HeldEngineSocket {
 public:
  HeldEngineSocket(const std::string& path, std::string engine)
      : engine_(std::move(engine)), listener_(fernwick::testing::Listener::Unix(path)) {
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~HeldEngineSocket() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    listener_->Shutdown();  // ends a waiting accept
    acceptor_.join();
    for (std::thread& relay : relays_) relay.join();
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }

 private:
  void Accept() {
    for (int fd; (fd = listener_->Accept()) >= 0;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        accepted_++;
      }
      relays_.emplace_back([this, fd] { Relay(fd); });
    }
  }

  // Connects to the engine's own socket; -1 on failure.
  int DialEngine() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(engine_.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, engine_.data(), std::min(engine_.size(), sizeof(address.sun_path) - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void Relay(int client) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [this] { return released_ || stopping_; });
      if (stopping_) {
        ::close(client);
        return;
      }
    }
    const int engine = DialEngine();
    if (engine >= 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {engine, POLLIN, 0}};
      char buf[64 << 10];
      bool open = true;
      while (open) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (stopping_) break;
        }
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && open; i++) {
          if (fds[i].revents == 0) continue;
          const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
          open = n > 0 && ::send(fds[1 - i].fd, buf, n, MSG_NOSIGNAL) == n;
        }
      }
      ::close(engine);
    }
    ::close(client);
  }

  const std::string engine_;
  const std::unique_ptr<fernwick::testing::Listener> listener_;
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // the acceptor's until it ends
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  bool stopping_ = false;
  int accepted_ = 0;
};

TEST_F(MonitorDockerEventsTest, EventsDeliveredBeforeARestartAreNotDeliveredAgain) {
  std::string why;
  DockerEngine* engine = DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  WriteConf(*engine);

  auto daemon = StartReadingEvents();
  core::Result<std::string> first = engine->Run({.Cmd = {"sh", "-c", "exit 0"}, .Name = "fw-first"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(engine->WaitExit(*first).ok());
  ASSERT_TRUE(engine->Remove(*first).ok());
  ASSERT_TRUE(WaitFor(*daemon, ContainerEvent(*first, "destroy"))) << daemon->Stdout() << daemon->Stderr();
  ASSERT_TRUE(WaitFor(*daemon, [](const HecEvent& e) { return e.source == "/docker/images"; }));
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  const size_t before_restart = hec_.events().size();

  // While the collector is down, another container runs; after the restart its events come, and none of
  // those delivered before.
  core::Result<std::string> second = engine->Run({.Cmd = {"sh", "-c", "exit 0"}});
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(engine->WaitExit(*second).ok());
  daemon = Start();
  ASSERT_TRUE(WaitFor(*daemon, ContainerEvent(*second, "die"))) << daemon->Stdout() << daemon->Stderr();
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  EXPECT_TRUE(engine->Remove(*second).ok());

  const std::vector<HecEvent> events = hec_.events();
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<std::string> actions;
  // The images come inspected; one whose inspect outlasted the request timeout (on a busy host) comes as
  // the listing gave it.
  size_t inspected = 0;
  for (size_t i = 0; i < events.size(); i++) {
    const HecEvent& e = events[i];
    if (e.sourcetype == "docker_objects") {
      EXPECT_EQ(e.source, "/docker/images");
      if (e.event.find("\"RootFS\"") != std::string::npos) inspected++;
      continue;
    }
    ASSERT_EQ(e.sourcetype, "docker_events") << e.raw;
    EXPECT_EQ(e.source, "/docker");
    EXPECT_TRUE(seen.emplace(e.time, e.event).second) << "delivered twice: " << e.raw;
    Json doc = Json::Parse(e.event);
    if (i >= before_restart) {
      EXPECT_FALSE(doc["id"] == *first) << "delivered again after the restart: " << e.raw;
    }
    if (doc["id"] == *first) actions.push_back(doc["Action"].str());
  }
  for (const char* action : {"create", "start", "die", "destroy"}) EXPECT_THAT(actions, Contains(action));
  EXPECT_GT(inspected, 0u);
}

// Docker puts every label of a container into the attributes of each of its events: one label of a megabyte
// makes the event line longer than the daemon keeps. The events still arrive, without that label, and one
// warning names the container.
TEST_F(MonitorDockerEventsTest, EventsOfAContainerWithAHugeLabelArriveWithoutIt) {
  std::string why;
  DockerEngine* engine = DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  WriteConf(*engine);

  auto daemon = StartReadingEvents();
  core::Result<std::string> id =
      engine->Run({.Cmd = {"sh", "-c", "exit 0"},
                   .Name = "fw-labelled",
                   .Labels = {{"huge", std::string(1 << 20, 'x')}, {"team", "web"}}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_TRUE(engine->WaitExit(*id).ok());
  ASSERT_TRUE(WaitFor(*daemon, ContainerEvent(*id, "start"))) << daemon->Stderr();
  ASSERT_TRUE(WaitFor(*daemon, ContainerEvent(*id, "die"))) << daemon->Stderr();
  ASSERT_TRUE(engine->Remove(*id).ok());
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  for (const HecEvent& e : hec_.events(ContainerEvent(*id, "die"))) {
    Json attributes = Json::Parse(e.event)["Actor"]["Attributes"];
    EXPECT_EQ(attributes["name"], "fw-labelled");
    EXPECT_EQ(attributes["team"], "web");
    EXPECT_EQ(e.event.find("xxxxxxxx"), std::string::npos);
  }
  const std::string log = daemon->Stderr();
  const std::string warning = "attributes of the docker events of container fw-labelled (" +
                              id->substr(0, 12) + ") exceed 8192 bytes; left out of them: huge";
  EXPECT_THAT(log, ::testing::HasSubstr(warning));
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "told once for the container";
  EXPECT_EQ(log.find("skipped a docker event"), std::string::npos) << log;
}

// The line bound is a mebibyte, "\n" included. Containers whose create event passes it by a few bytes to a
// few hundred (made so with a label) still have every event arrive with their name and image whole.
TEST_F(MonitorDockerEventsTest, EventsJustOverTheLineBoundArriveWithTheContainersNameAndImage) {
  std::string why;
  DockerEngine* engine = DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  WriteConf(*engine);
  constexpr size_t kBound = 1 << 20;
  const auto name = [](int over) { return fmt::format("fw-cut-{:07}-{:03}", getpid() % 10'000'000, over); };

  // The create event of a container with an empty label, named as long as the others: the label adds
  // nothing else to its line.
  const auto since = std::chrono::system_clock::now() - 1s;
  core::Result<std::string> probe =
      engine->Run({.Cmd = {"sh", "-c", "exit 0"}, .Name = name(0), .Labels = {{"huge", ""}}});
  ASSERT_TRUE(probe.ok()) << probe.error().message();
  const auto seconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  core::Result<std::string> events = engine->Api(
      "GET",
      fmt::format("/events?since={}&until={}&filters=%7B%22event%22%3A%5B%22create%22%5D%2C%22container%22"
                  "%3A%5B%22{}%22%5D%7D",
                  seconds(since), seconds(std::chrono::system_clock::now()) + 1, *probe));
  ASSERT_TRUE(events.ok()) << events.error().message();
  ASSERT_EQ(std::count(events->begin(), events->end(), '\n'), 1) << *events;
  const size_t base = events->size();
  ASSERT_TRUE(engine->Remove(*probe).ok());

  auto daemon = StartReadingEvents();
  const std::vector<int> overs = {1, 10, 50, 100, 200, 300};
  std::vector<std::string> ids;
  for (int over : overs) {
    core::Result<std::string> id =
        engine->Run({.Cmd = {"sh", "-c", "exit 0"},
                     .Name = name(over),
                     .Labels = {{"huge", std::string(kBound + over - base, 'x')}}});
    ASSERT_TRUE(id.ok()) << id.error().message();
    ids.push_back(*id);
  }
  // The daemon sends events in order: once a later container's have come, theirs have come or are lost.
  core::Result<std::string> last = engine->Run({.Cmd = {"sh", "-c", "exit 0"}});
  ASSERT_TRUE(last.ok()) << last.error().message();
  ASSERT_TRUE(WaitFor(*daemon, ContainerEvent(*last, "die"))) << daemon->Stderr();
  ASSERT_TRUE(engine->Remove(*last).ok());
  for (size_t i = 0; i < ids.size(); i++) {
    for (const char* action : {"create", "start", "die"}) {
      EXPECT_FALSE(hec_.events(ContainerEvent(ids[i], action)).empty()) << name(overs[i]) << " " << action;
    }
  }
  for (const std::string& id : ids) ASSERT_TRUE(engine->Remove(id).ok());
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  for (const HecEvent& e : hec_.events([](const HecEvent& e) { return e.sourcetype == "docker_events"; })) {
    Json doc = Json::Parse(e.event);
    const auto it = std::find(ids.begin(), ids.end(), doc["id"].str());
    if (it == ids.end()) continue;
    Json attributes = doc["Actor"]["Attributes"];
    EXPECT_EQ(attributes["name"], name(overs[it - ids.begin()])) << e.event;
    EXPECT_EQ(attributes["image"], DockerEngine::kImage) << e.event;
    EXPECT_EQ(doc["Actor"]["ID"], doc["id"]) << e.event;
    EXPECT_EQ(e.event.find("xxxxxxxx"), std::string::npos);
  }
  EXPECT_EQ(daemon->Stderr().find("skipped a docker event"), std::string::npos) << daemon->Stderr();
}

// With only the engine's events and API objects to read, a daemon whose engine does not answer at start
// (the socket missing, or the engine holding every connection) reads the on-disk records, asks again about
// every second, and once the engine answers reads its events and objects, those of the wait included. Each
// waiting input tells the wait once.
class MonitorDockerLateEngineTest : public MonitorDockerEventsTest {
 protected:
  // Starts the daemon on `url`, runs a container while it waits for the engine, makes the engine answer
  // there by `answer`, then runs another.
  void FollowsTheEngineOnceItAnswers(DockerEngine& engine, const std::string& url,
                                     const std::function<void()>& answer) {
    WriteConf(engine, url);
    auto daemon = Start();
    ASSERT_TRUE(daemon->WaitForOutput("until the engine answers at " + url, 1min)) << daemon->Stderr();
    core::Result<std::string> waited = engine.Run({.Cmd = {"sh", "-c", "exit 0"}});
    ASSERT_TRUE(waited.ok()) << waited.error().message();
    ASSERT_TRUE(engine.WaitExit(*waited).ok());
    // The inputs asked for the engine several times.
    const std::string api_failure = "failed to get a response //images/json";
    ASSERT_TRUE(fernwick::testing::Eventually(
        [&] { return fernwick::testing::Occurrences(daemon->Stdout() + daemon->Stderr(), api_failure) >= 3; }, 60s))
        << daemon->Stderr();
    answer();
    ASSERT_TRUE(daemon->WaitForOutput("answers: containers, events and API objects are read from it", 1min))
        << daemon->Stderr();
    core::Result<std::string> after = engine.Run({.Cmd = {"sh", "-c", "exit 0"}});
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_TRUE(WaitFor(*daemon, ContainerEvent(*after, "die"))) << daemon->Stderr();
    EXPECT_TRUE(WaitFor(*daemon, ContainerEvent(*waited, "die"))) << "held by the engine during the wait";
    EXPECT_TRUE(WaitFor(*daemon, [](const HecEvent& e) { return e.source == "/docker/images"; }));
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
    EXPECT_TRUE(engine.Remove(*waited).ok());
    EXPECT_TRUE(engine.Remove(*after).ok());

    // Besides the start-up lines that name the wait, one warning for each input that waited, and at most one
    // for the engine's outage: three failed asks of the objects input take some ten seconds, and on a busy
    // host the wait lasts past the bound after which an outage is told.
    std::map<std::string, int> warned;
    std::istringstream lines(daemon->Stderr());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Cannot use " + url) != std::string::npos ||
          line.find("docker client: the on-disk records") != std::string::npos) {
        continue;
      }
      if (line.find(api_failure) != std::string::npos) {
        warned["api objects"]++;
      } else if (line.find("docker events are read once the engine answers") != std::string::npos) {
        warned["events"]++;
      } else if (line.find("the Docker engine at " + url + " has been unreachable for ") != std::string::npos) {
        warned["outage"]++;
      } else {
        ADD_FAILURE() << "warned: " << line;
      }
    }
    EXPECT_LE(warned["api objects"], 1);
    EXPECT_LE(warned["events"], 1);
    EXPECT_LE(warned["outage"], 1);
  }
};

TEST_F(MonitorDockerLateEngineTest, AnEngineStartedAfterTheDaemonIsFollowedByItsEventsAndObjectInputs) {
  std::string why;
  DockerEngine* engine = DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  std::filesystem::create_directories(dir_.Path("late"));
  const std::string socket = dir_.Path("late/docker.sock");
  // The engine's socket appears where the daemon looks for it.
  FollowsTheEngineOnceItAnswers(*engine, "unix://" + socket,
                                [&] { std::filesystem::create_symlink(engine->Socket(), socket); });
}

TEST_F(MonitorDockerLateEngineTest, AnEngineThatHoldsItsFirstConnectionsIsFollowedOnceItAnswers) {
  std::string why;
  DockerEngine* engine = DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  const std::string socket = dir_.Path("held.sock");
  HeldEngineSocket held(socket, engine->Socket());
  FollowsTheEngineOnceItAnswers(*engine, "unix://" + socket, [&] {
    // The daemon asked again while the engine held it (at start-up it connected twice: to see whether
    // anything listens, then to ask).
    EXPECT_TRUE(fernwick::testing::Eventually([&] { return held.accepted() >= 3; }, 60s));
    held.Release();
  });
}

// An engine that accepts every connection and never answers, each request to it bounded by the shipped
// timeout of a minute: a stop ends the daemon within seconds all the same, as orderly as any stop, whether it
// comes while the daemon reads the on-disk records and asks the engine again, or while start-up waits for
// the engine's first answer. What was read before is delivered, and its position kept.
class MonitorDockerStopTest : public MonitorDockerEventsTest {
 protected:
  MonitorDockerStopTest() {
    std::filesystem::create_directories(dir_.Path("docker/containers"));
    std::filesystem::create_directories(dir_.Path("logs"));
    WriteConf("unix://" + socket_, dir_.Path("docker"), "1m",
              "[input.files::host]\n"
              "path = " + dir_.Path("logs") + "\n"
              "glob = *.log\n"
              "pollingInterval = 10ms\n"
              "walkingInterval = 100ms\n");
  }

  // SIGTERM ends the daemon, orderly, within 10 s: what `docker stop` grants before it kills. The daemon
  // needs well under a second; before, it waited out the engine's timeout.
  static void StopsWithinTenSeconds(Process& daemon) {
    daemon.Signal(SIGTERM);
    const std::optional<int> status = daemon.WaitFor(10s);
    ASSERT_TRUE(status.has_value()) << "the daemon still runs 10 s after SIGTERM\n" << daemon.Stderr();
    EXPECT_EQ(*status, 0) << daemon.Stderr();
    EXPECT_THAT(daemon.Stdout() + daemon.Stderr(), ::testing::HasSubstr("All inputs are closed. Exiting."));
  }

  void Append(const std::string& line) { std::ofstream(log_, std::ios::app) << line << "\n"; }
  std::vector<std::string> Delivered() const {
    return hec_.messages([this](const HecEvent& e) { return e.source == log_; });
  }

  const std::string socket_ = dir_.Path("docker.sock");
  const std::string log_ = dir_.Path("logs/app.log");
};

TEST_F(MonitorDockerStopTest, AStopEndsTheDaemonWithinSecondsWhileAnEngineThatNeverAnswersIsAsked) {
  // The socket is missing at start: the daemon reads the on-disk records and its log. Then the socket
  // appears, and the engine holds the daemon's next probe.
  Append("one");
  auto daemon = Start();
  ASSERT_TRUE(WaitFor(*daemon, [](const HecEvent& e) { return e.event == "one"; })) << daemon->Stderr();
  ASSERT_TRUE(daemon->WaitForOutput("until the engine answers at unix://" + socket_, 1min))
      << daemon->Stderr();
  // A held connection would be passed on to an engine there; none is.
  HeldEngineSocket held(socket_, dir_.Path("no-engine.sock"));
  ASSERT_TRUE(fernwick::testing::Eventually([&] { return held.accepted() >= 1; }, 60s)) << daemon->Stderr();
  ASSERT_NO_FATAL_FAILURE(StopsWithinTenSeconds(*daemon));

  // The socket is there at start: the stop comes while start-up waits for the engine's first answer (it
  // connected twice: to see whether anything listens, then to ask). Start-up had not read the log yet.
  Append("two");
  const int before = held.accepted();
  daemon = Start();
  ASSERT_TRUE(fernwick::testing::Eventually([&] { return held.accepted() >= before + 2; }, 60s))
      << daemon->Stderr();
  ASSERT_NO_FATAL_FAILURE(StopsWithinTenSeconds(*daemon));

  // Without the socket, a start reads on from where the first one stopped.
  ASSERT_TRUE(std::filesystem::remove(socket_));
  daemon = Start();
  ASSERT_TRUE(WaitFor(*daemon, [](const HecEvent& e) { return e.event == "two"; })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  EXPECT_THAT(Delivered(), ::testing::ElementsAre("one", "two"));
}

}  // namespace
}  // namespace fernwick::cmd
