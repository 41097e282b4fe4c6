// The log road end to end: the real daemon, built optimized, tails a file of 1,000,000 lines of 200 bytes
// and delivers it to a collector on loopback that acknowledges every batch (indexer acknowledgement on).
// Each run starts the daemon afresh, with an empty data directory, and reports:
//   cpu_us_per_line  the daemon's user and system CPU until the collector holds every line, start-up
//                    included, per line
//   peak_rss_mib     the daemon's peak resident memory (VmHWM)
//   wall_s           from the start of the daemon until the collector holds every line
//   switches_per_kline  context switches of the daemon's threads per 1,000 lines
//
// Arguments: compression (0: none, 1: gzip level 1) and line format (0: plain text lines in a host log
// file, 1: Docker json-file lines in a container log directory, read by the daemon's Docker environment:
// its container watcher finds the container through Docker's on-disk record, so no engine runs, and the
// container-log factory's whole chain reads the log).
// Figures vary with the load of the machine: run with --benchmark_repetitions=5 and read the range.
//
//   build/release/bench/log_road_bench --benchmark_repetitions=5
//
// LOG_ROAD_DAEMON names another daemon binary to run (to compare two builds side by side). With
// LOG_ROAD_PERF_DATA set to a file name, `perf record` samples the daemon's CPU (the cpu-clock event,
// which needs no hardware counters) into that file, a run at a time:
//
//   LOG_ROAD_PERF_DATA=/tmp/road.data build/release/bench/log_road_bench --benchmark_filter='gzip:0/docker_json:0'
//   perf report -i /tmp/road.data --sort symbol --no-children
//
// The files are made once in a temporary directory, removed at exit.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_hec.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/thread_cpu.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kLines = 1'000'000;
constexpr size_t kLineSize = 200;
constexpr char kToken[] = "00000000-0000-0000-0000-000000000001";
constexpr char kContainerId[] = "5d1ac1f1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d";
// How long a run may take, and how long it may wait for its first line, before it is given up.
constexpr auto kRunLimit = 300s;
constexpr auto kFirstLineLimit = 30s;

enum Format : int64_t { kPlain = 0, kDockerJson = 1 };

fernwick::testing::TempDir& Dir() {
  static fernwick::testing::TempDir dir;
  return dir;
}

// The text of a log line, `size` bytes long, without a line break.
std::string LineText(size_t size) {
  static const std::string kText =
      "2024-01-02T03:04:05.123456Z INFO  http-server request served method=GET path=/api/v1/items/12345 "
      "status=200 bytes=5123 duration=12.3ms user=alice trace=4bf92f3577b34da6a3ce929d0e0e4736 ";
  std::string text;
  for (size_t i = 0; text.size() < size; i++) text += kText[i % kText.size()];
  return text;
}

// One line of the file, line break included, exactly kLineSize bytes.
std::string Line(Format format) {
  if (format == kPlain) return LineText(kLineSize - 1) + "\n";
  const std::string head = R"({"log":")";
  const std::string tail = R"(\n","stream":"stdout","time":"2024-01-02T03:04:05.123456789Z"})"
                           "\n";
  return head + LineText(kLineSize - head.size() - tail.size()) + tail;
}

// Writes the file of kLines lines once; returns the directory the daemon watches.
std::string LogTree(Format format) {
  const std::string root = Dir().path() + (format == kPlain ? "/host" : "/containers");
  const std::string dir = format == kPlain ? root : root + "/" + kContainerId;
  const std::string path =
      dir + "/" + (format == kPlain ? std::string("app.log") : std::string(kContainerId) + "-json.log");
  if (fs::exists(path)) return root;
  fs::create_directories(dir);
  if (format == kDockerJson) {
    // The container's record as the engine keeps it on disk, with what the watcher reads of it.
    std::ofstream(dir + "/config.v2.json")
        << R"({"ID":")" << kContainerId << R"(","Name":"/bench","Image":"sha256:)" << std::string(64, '1')
        << R"(","Config":{"Image":"busybox:1.36","Labels":{}},"State":{"Running":true,"Pid":1},)"
        << R"("MountPoints":{}})";
  }
  const std::string line = Line(format);
  std::string block;
  for (int i = 0; i < 1000; i++) block += line;
  std::ofstream out(path, std::ios::binary);
  for (int64_t written = 0; written < kLines; written += 1000) out << block;
  return root;
}

std::string Config(const fernwick::testing::FakeHec& hec, const std::string& data, bool gzip, Format format,
                   const std::string& logs) {
  std::ostringstream c;
  c << "[general]\ndataPath = " << data << "\nlogLevel = warn\ndefaultOutput = splunk\n"
    << "[output.splunk]\nurl = " << hec.event_url() << "\ntoken = " << kToken << "\nackUrl = " << hec.ack_url()
    << "\nackEnabled = true\nfrequency = 100ms\nevents = 0\n"
    << "compressionLevel = " << (gzip ? "1" : "nocompression") << "\n";
  if (format == kPlain) {
    c << "[input.files::bench]\npath = " << logs << "\nglob = *.log\npollingInterval = 10ms\n"
      << "walkingInterval = 1s\n";
  } else {
    c << "[general.docker]\nurl =\ndockerRootFolder = " << fs::path(logs).parent_path().string()
      << "\ntimeout = 10s\n"
      << "[input.files]\npath = " << logs << "\npollingInterval = 10ms\nwalkingInterval = 1s\n";
  }
  return c.str();
}

// The context switches of the threads of process `pid` still running, voluntary or not.
int64_t ContextSwitches(pid_t pid) {
  int64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// The first child of process `pid`, once it has one.
pid_t ChildOf(pid_t pid) {
  const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  for (;;) {
    pid_t child = 0;
    if (std::ifstream(children) >> child) return child;
    std::this_thread::sleep_for(1ms);
  }
}

void BM_LogRoad(benchmark::State& state) {
  const bool gzip = state.range(0) == 1;
  const auto format = static_cast<Format>(state.range(1));
  const std::string logs = LogTree(format);
  const std::string root = Dir().path();
  double cpu = 0, peak = 0, wall = 0, switches = 0;
  int runs = 0;
  for (auto _ : state) {
    fernwick::testing::FakeHec hec({.token = kToken, .ack = true, .keep_events = false});
    const std::string data = root + "/data";
    fs::remove_all(data);
    std::ofstream(root + "/fernwick.conf", std::ios::trunc) << Config(hec, data, gzip, format, logs);
    const auto start = std::chrono::steady_clock::now();
    const char* perf_data = std::getenv("LOG_ROAD_PERF_DATA");
    const char* binary = std::getenv("LOG_ROAD_DAEMON");
    std::vector<std::string> argv = {binary != nullptr ? binary : FERNWICK_BINARY, "monitor", "-conf",
                                     root + "/fernwick.conf",
                                     "-environment", format == kPlain ? "linux" : "docker"};
    if (perf_data != nullptr) {
      argv.insert(argv.begin(),
                  {"/usr/bin/perf", "record", "-q", "-e", "cpu-clock", "-F", "4999", "-o", perf_data, "--"});
    }
    fernwick::testing::Process daemon(argv, {}, root);
    // Under perf the daemon is perf's child; perf passes the closing signal on to it.
    const pid_t pid = perf_data != nullptr ? ChildOf(daemon.pid()) : daemon.pid();
    for (;;) {
      const size_t got = hec.event_count();
      const auto waited = std::chrono::steady_clock::now() - start;
      if (got >= static_cast<size_t>(kLines) || !daemon.running() || waited > kRunLimit ||
          (got == 0 && waited > kFirstLineLimit)) {
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    const auto end = std::chrono::steady_clock::now();
    if (hec.event_count() < static_cast<size_t>(kLines)) {
      const std::string why = !daemon.running() ? "the daemon ended: " + daemon.Stderr()
                                                : "the collector received " + std::to_string(hec.event_count()) +
                                                      " lines in the time given: " + daemon.Stderr();
      state.SkipWithError(why.c_str());
      break;
    }
    cpu += fernwick::testing::ProcessCpuSeconds(pid);
    peak = std::max(peak, static_cast<double>(fernwick::testing::ProcessStatus(pid, "VmHWM")) / 1024.0);
    switches += static_cast<double>(ContextSwitches(pid));
    wall += std::chrono::duration<double>(end - start).count();
    runs++;
    daemon.Signal(SIGTERM);
    if (daemon.Wait() != 0 && perf_data == nullptr) state.SkipWithError("the daemon did not end cleanly");
  }
  if (runs == 0) return;
  state.SetItemsProcessed(kLines * runs);
  state.counters["cpu_us_per_line"] = cpu * 1e6 / static_cast<double>(kLines * runs);
  state.counters["peak_rss_mib"] = peak;
  state.counters["wall_s"] = wall / runs;
  state.counters["switches_per_kline"] = switches * 1000 / static_cast<double>(kLines * runs);
}
BENCHMARK(BM_LogRoad)
    ->ArgNames({"gzip", "docker_json"})
    ->Args({0, kPlain})
    ->Args({1, kPlain})
    ->Args({0, kDockerJson})
    ->Args({1, kDockerJson})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
