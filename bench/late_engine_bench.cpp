// The Docker engine comes after the daemon, through the real daemon (built optimized) and a real engine.
//
// BM_LateEngine/delay_s:D/containers:C starts the daemon with the engine's socket missing (it reaches the
// engine through a link the benchmark makes D seconds later, as on a host whose engine starts after the
// daemon's service), then runs C containers in bursts of 10, each writing 50 numbered lines over about
// 1.5 s, and removes each as soon as it has ended (as `docker run --rm` does). Once the collector holds
// every line, or after five minutes, it reports:
//   lines_lost, duplicates   over all containers
//   containers_incomplete    containers with at least one line lost
//   threads, fds, rss_mib    of the daemon, then; peak_rss_mib its peak
//
//   build/release/bench/late_engine_bench
//
// It needs what the tests' engine needs (root, dockerd, a static busybox); the engine runs in a temporary
// directory and is stopped at exit.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/docker_engine.h"
#include "testing/fake_hec.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/thread_cpu.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fernwick::testing::DockerEngine;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "00000000-0000-0000-0000-000000000001";
constexpr int kLines = 50;
constexpr int kBurst = 10;

void BM_LateEngine(benchmark::State& state) {
  const auto delay = std::chrono::seconds(state.range(0));
  const int containers = static_cast<int>(state.range(1));
  std::string why;
  DockerEngine* engine = DockerEngine::Get(&why);
  if (engine == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    fernwick::testing::TempDir dir;
    fs::create_directories(dir.Path("late"));
    const std::string link = dir.Path("late/docker.sock");
    fernwick::testing::FakeHec hec({.token = kToken, .ack = true});
    const std::string conf = dir.Path("fernwick.conf");
    std::ofstream(conf) << "[general]\ndataPath = " << dir.Path("data")
                        << "\nlogLevel = warn\ndefaultOutput = splunk\n"
                        << "[general.docker]\nurl = unix://" << link
                        << "\ndockerRootFolder = " << engine->DataRoot() << "\ntimeout = 10s\n"
                        << "[output.splunk]\nurl = " << hec.event_url() << "\nackUrl = " << hec.ack_url()
                        << "\nackEnabled = true\ntoken = " << kToken << "\n"
                        << "[input.files]\npath = " << engine->DataRoot()
                        << "/containers\ntype = docker_logs\npollingInterval = 50ms\nwalkingInterval = 1s\n";
    fernwick::testing::Process daemon({FERNWICK_BINARY, "monitor", "-conf", conf, "-environment", "docker"},
                                      {}, dir.path());
    std::this_thread::sleep_for(delay);
    fs::create_symlink(engine->Socket(), link);

    std::vector<std::string> ids;
    for (int started = 0; started < containers; started += kBurst) {
      std::vector<std::string> burst;
      for (int c = started; c < std::min(containers, started + kBurst); c++) {
        const std::string prefix = "c" + std::to_string(c) + "-";
        fernwick::core::Result<std::string> id =
            engine->Run({.Cmd = {"sh", "-c",
                                 "i=1; while [ $i -le " + std::to_string(kLines) + " ]; do echo " + prefix +
                                     "$i; i=$((i+1)); usleep 30000; done"}});
        if (!id.ok()) {
          state.SkipWithError(("a container did not start: " + std::string(id.error().message())).c_str());
          return;
        }
        burst.push_back(*id);
      }
      for (const std::string& id : burst) {
        (void)engine->WaitExit(id);
        (void)engine->Remove(id);
      }
      ids.insert(ids.end(), burst.begin(), burst.end());
    }

    const size_t want = static_cast<size_t>(containers) * kLines;
    const auto deadline = Clock::now() + 5min;
    while (hec.event_count() < want && Clock::now() < deadline && daemon.running())
      std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(5s);  // duplicates that would follow
    if (!daemon.running()) {
      state.SkipWithError(("the daemon ended early: " + daemon.Stderr()).c_str());
      return;
    }

    std::map<std::string, std::multiset<std::string>> by_container;
    for (const fernwick::testing::HecEvent& e : hec.events()) {
      for (const std::string& id : ids) {
        if (e.source.find(id) != std::string::npos) by_container[id].insert(e.event);
      }
    }
    int64_t lost = 0, duplicates = 0, incomplete = 0;
    for (int c = 0; c < containers; c++) {
      const std::multiset<std::string>& got = by_container[ids[static_cast<size_t>(c)]];
      int64_t missing = 0;
      for (int i = 1; i <= kLines; i++) {
        const size_t n = got.count("c" + std::to_string(c) + "-" + std::to_string(i));
        if (n == 0) missing++;
        if (n > 1) duplicates += static_cast<int64_t>(n - 1);
      }
      lost += missing;
      if (missing > 0) incomplete++;
    }
    state.counters["lines_lost"] = static_cast<double>(lost);
    state.counters["duplicates"] = static_cast<double>(duplicates);
    state.counters["containers_incomplete"] = static_cast<double>(incomplete);
    state.counters["threads"] =
        static_cast<double>(fernwick::testing::ProcessStatus(daemon.pid(), "Threads"));
    state.counters["fds"] = static_cast<double>(fernwick::testing::OpenDescriptors(daemon.pid()));
    state.counters["rss_mib"] =
        static_cast<double>(fernwick::testing::ProcessStatus(daemon.pid(), "VmRSS")) / 1024;
    state.counters["peak_rss_mib"] =
        static_cast<double>(fernwick::testing::ProcessStatus(daemon.pid(), "VmHWM")) / 1024;
    daemon.Signal(SIGTERM);
    daemon.Wait();
  }
  engine->Stop();  // no test environment stops it in a benchmark
}
BENCHMARK(BM_LateEngine)
    ->ArgNames({"delay_s", "containers"})
    ->Args({10, 150})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
