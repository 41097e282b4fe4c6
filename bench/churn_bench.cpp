// Churn through the real daemon, built optimized: workloads that come and go while the collector is away
// or slow. Each scenario runs once (minutes) and reports how many numbered lines were lost and how many came
// more than once (a restart or a replaced pipeline reads again what was not acknowledged, which is allowed),
// and the daemon's threads, open descriptors and resident memory after a warm-up and at the end, once the
// churn is over and its workloads' handlers are gone.
//
// Kubernetes (fake API server over TLS, pod logs in the CRI-O layout written by the benchmark):
//   BM_KubePodsEndWhileCollectorDown  60 pods over 30 s, each writes 50 lines over 5 s, turns Terminated,
//                                     and is deleted 2 s later; the collector answers no post for the
//                                     first 40 s.
//   BM_KubePodsToASlowCollector/post_ms:P
//                                     200 pods a minute for a minute, each writes 100 lines over 5 s, is
//                                     deleted 2 s later and its log directory removed 5 s after that; every
//                                     post is answered P ms late.
//   BM_KubePodChurn/pods:N            N pods at 200 a minute, each writes 20 lines over 2 s, turns
//                                     Terminated, is deleted a second later and its directory removed 2 s
//                                     after that; a healthy collector. Threads, descriptors and memory after
//                                     the first 100 pods and after all N.
// Docker (a private dockerd, as the tests start it; busybox containers):
//   BM_DockerChurn/containers:N       N containers started one after another, each writes 180 lines over
//                                     about 2 s; half end and are removed by the engine (--rm), half are
//                                     removed by force 3 s after they started, once their last line is
//                                     in their log (rm -f); a healthy collector.
//   BM_DockerBurstsToASlowCollector   40 containers in bursts of 10 (--rm), each writes 50 lines over
//                                     about 1.3 s; every post is answered 500 ms late.
//   BM_DockerInstantBursts/timeout_s:T/per_burst:B/containers:N
//                                     N containers that write 30 lines at once and end, removed by the
//                                     engine as they end (--rm), B at once every 1.5 s; [general.docker]
//                                     timeout T s, so the event windows turn over every 0.8 T s while
//                                     they come and go; a healthy collector. Also reports the containers
//                                     warned about as removed before their log could be read, those that
//                                     lost a line, and the time from each container's start to its first
//                                     line's arrival (mean and longest, ms).
//   BM_DockerInstantBurstsBesideBusyLoops/timeout_s:T/per_burst:B/containers:N
//                                     the same beside busy loops at three times the cores (shell loops the
//                                     benchmark starts and ends), as on a busy host.
//
//   build/release/bench/churn_bench
//   build/release/bench/churn_bench --benchmark_filter=Docker
//
// CHURN_DAEMON names another daemon binary to run (to compare two builds). The engine is stopped when the
// program ends.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/docker_engine.h"
#include "testing/fake_crio.h"
#include "testing/fake_hec.h"
#include "testing/fake_kube_api.h"
#include "testing/occurrences.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/thread_cpu.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace kube = fernwick::testing::kube;
using Clock = std::chrono::steady_clock;
using fernwick::testing::FakeHec;
using fernwick::testing::HecEvent;
using fernwick::testing::Process;

constexpr char kToken[] = "00000000-0000-0000-0000-000000000001";

std::string DaemonBinary() {
  const char* other = std::getenv("CHURN_DAEMON");
  return other != nullptr ? other : FERNWICK_BINARY;
}

// Actions at offsets from a start, run in time order on the calling thread.
class Timeline {
 public:
  void At(Clock::duration offset, std::function<void()> action) {
    actions_.emplace(offset, std::move(action));
  }
  void Run() {
    const auto start = Clock::now();
    for (auto& [offset, action] : actions_) {
      std::this_thread::sleep_until(start + offset);
      action();
    }
  }

 private:
  std::multimap<Clock::duration, std::function<void()>> actions_;
};

// The daemon's threads, open descriptors and resident memory now.
struct Footprint {
  explicit Footprint(pid_t pid)
      : threads(fernwick::testing::ProcessStatus(pid, "Threads")),
        fds(fernwick::testing::OpenDescriptors(pid)),
        rss_kib(fernwick::testing::ProcessStatus(pid, "VmRSS")) {}
  void Report(benchmark::State& state, const std::string& when) const {
    state.counters["threads_" + when] = static_cast<double>(threads);
    state.counters["fds_" + when] = static_cast<double>(fds);
    state.counters["rss_mib_" + when] = static_cast<double>(rss_kib) / 1024;
  }
  int64_t threads, fds, rss_kib;
};

// Lines wanted against lines delivered, by workload (the text before the last "-").
void ReportDelivery(benchmark::State& state, const FakeHec& hec, const std::vector<std::string>& wanted,
                    const std::string& prefix) {
  const fernwick::testing::Delivery d = fernwick::testing::CompareDelivery(
      hec.messages([&](const HecEvent& e) { return e.event.starts_with(prefix); }), wanted);
  std::set<std::string> workloads, whole;
  for (const std::string& line : wanted) workloads.insert(line.substr(0, line.rfind('-')));
  std::map<std::string, size_t> missing_by;
  for (const std::string& line : d.missing) missing_by[line.substr(0, line.rfind('-'))]++;
  const size_t per = wanted.size() / std::max<size_t>(workloads.size(), 1);
  size_t whole_lost = 0;
  for (const auto& [w, n] : missing_by) whole_lost += n == per ? 1 : 0;
  state.counters["lines"] = static_cast<double>(wanted.size());
  state.counters["lost"] = static_cast<double>(d.missing.size());
  state.counters["lost_whole"] = static_cast<double>(whole_lost);
  state.counters["repeated"] = static_cast<double>(d.repeated);
}

// Waits until no line of `wanted` is missing, the daemon ended, or `limit` passed.
// Waits until every wanted line has arrived, the daemon ended, `limit` passed, or no line of `prefix` came for
// a minute (lines still missing then are lost, not late).
void AwaitDelivery(const FakeHec& hec, Process& daemon, const std::vector<std::string>& wanted,
                   const std::string& prefix, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  size_t seen = 0;
  auto last_progress = Clock::now();
  while (Clock::now() < deadline && daemon.running() && Clock::now() - last_progress < 60s) {
    const auto messages = hec.messages([&](const HecEvent& e) { return e.event.starts_with(prefix); });
    if (fernwick::testing::CompareDelivery(messages, wanted).missing.empty()) return;
    if (messages.size() != seen) {
      seen = messages.size();
      last_progress = Clock::now();
    }
    std::this_thread::sleep_for(500ms);
  }
}

std::string Numbered(const std::string& name, int n) { return name + "-" + std::to_string(n); }

void AppendLine(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text << "\n";
}

// The daemon on a Kubernetes node: the fake API server, a fake CRI-O, pod logs under pods().
class KubeNode {
 public:
  explicit KubeNode(FakeHec& hec) : api_(Mkdir(dir_.Path("kube"))), crio_(dir_.Path("crio.sock")) {
    api_.Put(kube::Node("node-1"));
    api_.Put(kube::Namespace("default"));
    const std::string conf = dir_.Path("fernwick.conf");
    std::ofstream(conf) << "[general]\ndataPath = " << Mkdir(dir_.Path("data"))
                        << "\nlogLevel = warn\ndefaultOutput = splunk\n"
                        << "[general.kubernetes]\nnodeName = node-1\ntokenPath = " << api_.token_file()
                        << "\ncertPath = " << api_.ca_file()
                        << "\ntimeout = 20s\nvolumesRootDir = " << Mkdir(dir_.Path("kubelet"))
                        << "\n[general.cri-o]\nurl = " << crio_.url()
                        << "\n[output.splunk]\nurl = " << hec.event_url() << "\nackUrl = " << hec.ack_url()
                        << "\nackEnabled = true\ntoken = " << kToken
                        << "\n[input.files]\npath = " << Mkdir(dir_.Path("docker/containers"))
                        << "\ncriOPath = " << pods() << "\npollingInterval = 100ms\nwalkingInterval = 1s\ntype = kube_logs\n";
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{DaemonBinary(), "monitor", "-conf", conf, "-environment", "kubernetes"},
        std::map<std::string, std::string>{{"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
                                           {"KUBERNETES_SERVICE_PORT", std::to_string(api_.server().port())}},
        Mkdir(dir_.Path("run")));
  }
  ~KubeNode() {
    daemon_->Signal(SIGTERM);
    daemon_->Wait();
  }

  Process& daemon() { return *daemon_; }
  fernwick::testing::FakeKubeApi& api() { return api_; }
  std::string pods() { return Mkdir(dir_.Path("var/log/pods")); }

  // A pod of one CRI-O container "app", its log directory, and the path of its log.
  struct Pod {
    kube::PodSpec spec;
    std::string dir, log;
  };
  Pod NewPod(const std::string& name, int n) {
    Pod pod;
    pod.spec = kube::PodSpec{.name = name, .uid = "uid-" + name};
    char id[65];
    std::snprintf(id, sizeof id, "%064x", n);
    pod.spec.containers = {{.name = "app", .id = std::string("cri-o://") + id}};
    pod.dir = pods() + "/default_" + name + "_uid-" + name;
    pod.log = pod.dir + "/app/0.log";
    return pod;
  }
  // Adds to `timeline` a pod that appears at `at`, writes `lines` numbered lines "<name>-<n>" spread over
  // `writing`, then, each after the one before, turns Terminated (when `terminated` is set), is deleted, and
  // loses its log directory (when `removed` is set). Its lines are added to `wanted`.
  void PlanPod(Timeline& timeline, std::vector<std::string>& wanted, const std::string& name, int n,
               Clock::duration at, int lines, Clock::duration writing,
               std::optional<Clock::duration> terminated, Clock::duration deleted,
               std::optional<Clock::duration> removed) {
    auto pod = std::make_shared<Pod>(NewPod(name, n));
    timeline.At(at, [this, pod] {
      fs::create_directories(pod->dir + "/app");
      std::ofstream(pod->log, std::ios::app).flush();
      api_.Put(kube::Pod(pod->spec));
    });
    for (int i = 1; i <= lines; i++) {
      const std::string line = Numbered(name, i);
      wanted.push_back(line);
      timeline.At(at + writing * (i - 1) / lines,
                  [pod, line] { AppendLine(pod->log, "2024-05-01T10:00:00.000000001Z stdout F " + line); });
    }
    Clock::duration t = at + writing;
    if (terminated) {
      t += *terminated;
      timeline.At(t, [this, pod] {
        kube::PodSpec ended = pod->spec;
        ended.containers[0].running = false;
        api_.Put(kube::Pod(ended));
      });
    }
    t += deleted;
    timeline.At(t, [this, pod] { api_.Delete("v1", "Pod", "default", pod->spec.name); });
    if (removed) timeline.At(t + *removed, [pod] { fs::remove_all(pod->dir); });
  }

 private:
  static std::string Mkdir(const std::string& path) {
    fs::create_directories(path);
    return path;
  }

  fernwick::testing::TempDir dir_;
  fernwick::testing::FakeKubeApi api_;
  fernwick::testing::FakeCrio crio_;
  std::unique_ptr<Process> daemon_;
};

// Waits until the line "ready-1" has arrived; false when the daemon ended or two minutes passed.
bool AwaitReady(const FakeHec& hec, Process& daemon) {
  const auto deadline = Clock::now() + 120s;
  while (hec.messages([](const HecEvent& e) { return e.event == "ready-1"; }).empty()) {
    if (Clock::now() > deadline || !daemon.running()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Waits until the daemon watches the pods (a first pod's line has arrived).
bool KubeReady(FakeHec& hec, KubeNode& node) {
  KubeNode::Pod ready = node.NewPod("ready", 0);
  fs::create_directories(ready.dir + "/app");
  AppendLine(ready.log, "2024-05-01T10:00:00.000000001Z stdout F ready-1");
  node.api().Put(kube::Pod(ready.spec));
  return AwaitReady(hec, node.daemon());
}

void BM_KubePodsEndWhileCollectorDown(benchmark::State& state) {
  for (auto _ : state) {
    FakeHec hec({.token = kToken, .ack = true});
    KubeNode node(hec);
    if (!KubeReady(hec, node)) return state.SkipWithError(node.daemon().Stderr().c_str());
    const Footprint warm(node.daemon().pid());
    Timeline timeline;
    std::vector<std::string> wanted;
    timeline.At(0s, [&] { hec.Hold(); });
    for (int p = 0; p < 60; p++) {
      node.PlanPod(timeline, wanted, "down" + std::to_string(p), p + 1, p * 500ms, 50, 5s, 0s, 2s,
                   std::nullopt);
    }
    timeline.At(40s, [&] { hec.Release(); });
    timeline.Run();
    AwaitDelivery(hec, node.daemon(), wanted, "down", 300s);
    std::this_thread::sleep_for(20s);  // the drains of the deleted pods end
    ReportDelivery(state, hec, wanted, "down");
    warm.Report(state, "warm");
    Footprint(node.daemon().pid()).Report(state, "end");
  }
}
BENCHMARK(BM_KubePodsEndWhileCollectorDown)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_KubePodsToASlowCollector(benchmark::State& state) {
  for (auto _ : state) {
    FakeHec hec({.token = kToken, .ack = true});
    KubeNode node(hec);
    if (!KubeReady(hec, node)) return state.SkipWithError(node.daemon().Stderr().c_str());
    hec.SlowNext(std::chrono::milliseconds(state.range(0)), 1 << 30);
    Timeline timeline;
    std::vector<std::string> wanted;
    for (int p = 0; p < 200; p++) {
      node.PlanPod(timeline, wanted, "slow" + std::to_string(p), p + 1, p * 300ms, 100, 5s, std::nullopt, 2s,
                   5s);
    }
    timeline.Run();
    AwaitDelivery(hec, node.daemon(), wanted, "slow", 600s);
    ReportDelivery(state, hec, wanted, "slow");
    const std::string warnings = node.daemon().Stderr();
    size_t removed_unread = 0;
    for (size_t at = 0; (at = warnings.find("removed before it could be read", at)) != std::string::npos;
         at++) {
      removed_unread++;
    }
    state.counters["removed_unread_warnings"] = static_cast<double>(removed_unread);
  }
}
BENCHMARK(BM_KubePodsToASlowCollector)
    ->ArgName("post_ms")
    ->Arg(300)
    ->Arg(500)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_KubePodChurn(benchmark::State& state) {
  const int pods = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FakeHec hec({.token = kToken, .ack = true});
    KubeNode node(hec);
    if (!KubeReady(hec, node)) return state.SkipWithError(node.daemon().Stderr().c_str());
    Timeline timeline;
    std::vector<std::string> wanted;
    std::optional<Footprint> after_100;
    for (int p = 0; p < pods; p++) {
      node.PlanPod(timeline, wanted, "churn" + std::to_string(p), p + 1, p * 300ms, 20, 2s, 0s, 1s, 2s);
    }
    // Pod 100 is gone 5 s after it came: 10 s later the first hundred are behind.
    timeline.At(100 * 300ms + 15s, [&] { after_100.emplace(node.daemon().pid()); });
    timeline.Run();
    AwaitDelivery(hec, node.daemon(), wanted, "churn", 300s);
    std::this_thread::sleep_for(15s);
    ReportDelivery(state, hec, wanted, "churn");
    if (after_100) after_100->Report(state, "after_100");
    Footprint(node.daemon().pid()).Report(state, "end");
  }
}
BENCHMARK(BM_KubePodChurn)->ArgName("pods")->Arg(600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The daemon on a Docker host, over the private engine.
class DockerHost {
 public:
  DockerHost(FakeHec& hec, fernwick::testing::DockerEngine& engine, const std::string& timeout = "10s") {
    const std::string conf = dir_.Path("fernwick.conf");
    fs::create_directories(dir_.Path("data"));
    std::ofstream(conf) << "[general]\ndataPath = " << dir_.Path("data")
                        << "\nlogLevel = warn\ndefaultOutput = splunk\n[general.docker]\nurl = "
                        << engine.Url() << "\ndockerRootFolder = " << engine.DataRoot()
                        << "\ntimeout = " << timeout << "\n"
                        << "[output.splunk]\nurl = " << hec.event_url() << "\nackUrl = " << hec.ack_url()
                        << "\nackEnabled = true\ntoken = " << kToken
                        << "\n[input.files]\npath = " << engine.DataRoot()
                        << "/containers\npollingInterval = 100ms\nwalkingInterval = 1s\ntype = docker_logs\n";
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{DaemonBinary(), "monitor", "-conf", conf, "-environment", "docker"},
        std::map<std::string, std::string>{}, dir_.path());
  }
  ~DockerHost() {
    daemon_->Signal(SIGTERM);
    daemon_->Wait();
  }
  Process& daemon() { return *daemon_; }

 private:
  fernwick::testing::TempDir dir_;
  std::unique_ptr<Process> daemon_;
};

fernwick::testing::DockerEngine* Engine(benchmark::State& state) {
  std::string why;
  fernwick::testing::DockerEngine* engine = fernwick::testing::DockerEngine::Get(&why);
  if (engine == nullptr) state.SkipWithError(why.c_str());
  return engine;
}

// Starts a container that writes `lines` numbered lines "<name>-<n>" over about `lines` × 10 ms; with
// auto_remove it ends and the engine removes it, else it sleeps until removed. Its id, or empty.
std::string RunWriter(fernwick::testing::DockerEngine& engine, const std::string& name, int lines,
                      bool auto_remove) {
  const std::string script = "i=1; while [ $i -le " + std::to_string(lines) + " ]; do echo " + name +
                             "-$i; usleep 10000; i=$((i+1)); done" + (auto_remove ? "" : "; sleep 600");
  fernwick::core::Result<std::string> id =
      engine.Run({.Cmd = {"sh", "-c", script}, .Name = name, .AutoRemove = auto_remove});
  return id.ok() ? *id : "";
}

// A collector and the daemon over the engine, once the daemon follows containers; nullptr, the benchmark
// skipped with the reason, when either cannot be had.
struct DockerScene {
  DockerScene(fernwick::testing::DockerEngine& e, const std::string& timeout)
      : engine(e), host(hec, e, timeout) {}
  fernwick::testing::DockerEngine& engine;
  FakeHec hec{{.token = kToken, .ack = true}};
  DockerHost host;
};
std::unique_ptr<DockerScene> StartDockerScene(benchmark::State& state, const std::string& timeout = "10s") {
  fernwick::testing::DockerEngine* engine = Engine(state);
  if (engine == nullptr) return nullptr;
  auto scene = std::make_unique<DockerScene>(*engine, timeout);
  (void)RunWriter(*engine, "ready", 1, true);
  if (!AwaitReady(scene->hec, scene->host.daemon())) {
    state.SkipWithError(scene->host.daemon().Stderr().c_str());
    return nullptr;
  }
  return scene;
}

// Removes by force a container that ran RunWriter without auto_remove, once its last line is in its log (a
// loaded host runs it slowly: a line it never wrote is no loss).
void RemoveWritten(fernwick::testing::DockerEngine& engine, const std::string& id, const std::string& name,
                   int lines) {
  const std::string log = engine.DataRoot() + "/containers/" + id + "/" + id + "-json.log";
  const std::string last = "\"" + Numbered(name, lines) + "\\n\"";
  for (const auto limit = Clock::now() + 60s; Clock::now() < limit; std::this_thread::sleep_for(50ms)) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(last) != std::string::npos) break;
  }
  (void)engine.Remove(id);
}

void BM_DockerChurn(benchmark::State& state) {
  const int containers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<DockerScene> scene = StartDockerScene(state);
    if (!scene) return;
    std::this_thread::sleep_for(5s);
    const Footprint warm(scene->host.daemon().pid());
    std::vector<std::string> wanted;
    struct Forced {
      std::string id, name;
      Clock::time_point started;
    };
    std::vector<Forced> forced;
    size_t next_forced = 0;
    for (int c = 0; c < containers; c++) {
      const std::string name = "dc" + std::to_string(c);
      for (int i = 1; i <= 180; i++) wanted.push_back(Numbered(name, i));
      const bool auto_remove = c % 2 == 0;
      const std::string id = RunWriter(scene->engine, name, 180, auto_remove);
      if (!auto_remove && !id.empty()) forced.push_back(Forced{id, name, Clock::now()});
      for (; next_forced < forced.size() && forced[next_forced].started + 3s <= Clock::now(); next_forced++) {
        RemoveWritten(scene->engine, forced[next_forced].id, forced[next_forced].name, 180);
      }
    }
    for (; next_forced < forced.size(); next_forced++) {
      std::this_thread::sleep_until(forced[next_forced].started + 3s);
      RemoveWritten(scene->engine, forced[next_forced].id, forced[next_forced].name, 180);
    }
    AwaitDelivery(scene->hec, scene->host.daemon(), wanted, "dc", 300s);
    std::this_thread::sleep_for(15s);
    ReportDelivery(state, scene->hec, wanted, "dc");
    warm.Report(state, "warm");
    Footprint(scene->host.daemon().pid()).Report(state, "end");
  }
}
BENCHMARK(BM_DockerChurn)
    ->ArgName("containers")
    ->Arg(150)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_DockerBurstsToASlowCollector(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<DockerScene> scene = StartDockerScene(state);
    if (!scene) return;
    scene->hec.SlowNext(500ms, 1 << 30);
    std::vector<std::string> wanted;
    for (int burst = 0; burst < 4; burst++) {
      std::vector<std::thread> starting;
      for (int c = 0; c < 10; c++) {
        const std::string name = "db" + std::to_string(burst) + "x" + std::to_string(c);
        for (int i = 1; i <= 50; i++) wanted.push_back(Numbered(name, i));
        starting.emplace_back([&engine = scene->engine, name] {
          // 50 lines 26 ms apart: about 1.3 s.
          const std::string script =
              "i=1; while [ $i -le 50 ]; do echo " + name + "-$i; usleep 26000; i=$((i+1)); done";
          (void)engine.Run({.Cmd = {"sh", "-c", script}, .Name = name, .AutoRemove = true});
        });
      }
      for (std::thread& t : starting) t.join();
      std::this_thread::sleep_for(2s);
    }
    AwaitDelivery(scene->hec, scene->host.daemon(), wanted, "db", 300s);
    ReportDelivery(state, scene->hec, wanted, "db");
  }
}
BENCHMARK(BM_DockerBurstsToASlowCollector)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Shell loops that keep every core busy, three for each, for as long as the object lives.
constexpr const char* kBusyLoop = "while :; do :; done";
class BusyLoops {
 public:
  explicit BusyLoops(const std::string& dir) {
    const unsigned loops = 3 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < loops; i++) {
      loops_.push_back(std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", kBusyLoop},
                                                 std::map<std::string, std::string>{}, dir));
    }
  }

 private:
  std::vector<std::unique_ptr<Process>> loops_;  // each killed as it goes
};

// The time from each container's start to the arrival of its first line, by the collector's messages
// polled every 100 ms.
class FirstLines {
 public:
  explicit FirstLines(const FakeHec& hec) : hec_(hec), task_([this] { Poll(); }) {}
  ~FirstLines() { Stop(); }

  void Started(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    started_.emplace(name, Clock::now());
  }
  void Stop() {
    stop_ = true;
    if (task_.joinable()) task_.join();
  }
  void Report(benchmark::State& state) {
    Stop();
    double sum_ms = 0, longest_ms = 0;
    int timed = 0;
    for (const auto& [name, at] : first_) {
      auto s = started_.find(name);
      if (s == started_.end()) continue;
      // Run returns once the container started: a line may arrive before that, which counts as 0.
      const double ms = std::max(0.0, std::chrono::duration<double, std::milli>(at - s->second).count());
      sum_ms += ms;
      longest_ms = std::max(longest_ms, ms);
      timed++;
    }
    state.counters["first_line_ms_mean"] = timed > 0 ? sum_ms / timed : 0;
    state.counters["first_line_ms_max"] = longest_ms;
  }

 private:
  void Poll() {
    while (true) {
      const bool last = stop_.load();
      const auto now = Clock::now();
      const auto mine = [](const HecEvent& e) { return e.event.starts_with("di"); };
      for (const std::string& line : hec_.messages(mine)) {
        std::lock_guard<std::mutex> lock(mu_);
        first_.emplace(line.substr(0, line.rfind('-')), now);
      }
      if (last) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  const FakeHec& hec_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> started_, first_;
  std::atomic<bool> stop_{false};
  std::thread task_;  // last: it reads the members above
};

void InstantBursts(benchmark::State& state, bool beside_busy_loops) {
  const int timeout_s = static_cast<int>(state.range(0));
  const int per_burst = static_cast<int>(state.range(1));
  const int containers = static_cast<int>(state.range(2));
  for (auto _ : state) {
    std::unique_ptr<DockerScene> scene = StartDockerScene(state, std::to_string(timeout_s) + "s");
    if (!scene) return;
    fernwick::testing::TempDir loops_dir;
    std::optional<BusyLoops> busy;
    if (beside_busy_loops) busy.emplace(loops_dir.path());
    FirstLines first_lines(scene->hec);
    std::vector<std::string> wanted;
    for (int first = 0; first < containers; first += per_burst) {
      const auto next_burst = Clock::now() + 1500ms;
      std::vector<std::thread> starting;
      for (int c = first; c < std::min(first + per_burst, containers); c++) {
        const std::string name = "di" + std::to_string(c);
        for (int i = 1; i <= 30; i++) wanted.push_back(Numbered(name, i));
        starting.emplace_back([&engine = scene->engine, &first_lines, name] {
          const std::string script = "i=1; while [ $i -le 30 ]; do echo " + name + "-$i; i=$((i+1)); done";
          (void)engine.Run({.Cmd = {"sh", "-c", script}, .Name = name, .AutoRemove = true});
          first_lines.Started(name);
        });
      }
      for (std::thread& t : starting) t.join();
      std::this_thread::sleep_until(next_burst);
    }
    AwaitDelivery(scene->hec, scene->host.daemon(), wanted, "di", 300s);
    busy.reset();
    ReportDelivery(state, scene->hec, wanted, "di");
    first_lines.Report(state);
    const fernwick::testing::Delivery d = fernwick::testing::CompareDelivery(
        scene->hec.messages([](const HecEvent& e) { return e.event.starts_with("di"); }), wanted);
    std::set<std::string> lost;
    for (const std::string& line : d.missing) lost.insert(line.substr(0, line.rfind('-')));
    state.counters["containers_lost"] = static_cast<double>(lost.size());
    state.counters["warned_removed"] = static_cast<double>(
        fernwick::testing::Occurrences(scene->host.daemon().Stderr(), "removed before it could be read"));
  }
}

void BM_DockerInstantBursts(benchmark::State& state) { InstantBursts(state, /*beside_busy_loops=*/false); }
BENCHMARK(BM_DockerInstantBursts)
    ->ArgNames({"timeout_s", "per_burst", "containers"})
    ->Args({5, 6, 72})
    ->Args({60, 6, 120})
    ->Args({5, 24, 240})
    ->Args({5, 48, 480})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_DockerInstantBurstsBesideBusyLoops(benchmark::State& state) {
  InstantBursts(state, /*beside_busy_loops=*/true);
}
BENCHMARK(BM_DockerInstantBurstsBesideBusyLoops)
    ->ArgNames({"timeout_s", "per_burst", "containers"})
    ->Args({5, 24, 240})
    ->Args({5, 48, 480})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
