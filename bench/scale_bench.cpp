// Many followed files through the real daemon, built optimized, to a collector on loopback.
//
// BM_IdleFiles/files:F/polling_ms:P follows F files of one line each, with the given polling interval and
// the reference walking interval (5s), posting every event at once (events = 1). Once every first line
// has been posted and the waits have grown to their maximum, it reports:
//   threads            the daemon's threads
//   rss_mib            its resident memory now; peak_rss_mib its peak
//   idle_cpu_pct       its CPU over 20 s of idleness, in percent of one core
//   latency_median_ms, latency_max_ms
//                      from a line appended to one of the files (a different one each time, half a second
//                      apart) until the collector holds it, over 20 lines
//
// BM_BusyFiles/files:F/pipeline_threads:T/lines_per_s:R writes 1,000,000 lines of 200 bytes, 50 lines a
// write, round robin into F files while the daemon follows them (after a first line in each, which starts
// the count), R lines a second (0: as fast as it can; the paced rate stays below what one writer posts, so
// that every write wakes a pipeline that reads its 50 lines and waits for the next). It reports the
// daemon's CPU until the collector holds every line as lines_per_cpu_s, the wall time, and the CPU seconds
// of the pipeline threads, the writer and the notifier (pipelines_cpu_s, writer_cpu_s, notify_cpu_s), and the
// context switches of the pipeline threads and the writer (pipelines_switches, writer_switches).
// Compare files:1 with files:2000. T sets pipelineThreads (0: the default, one per core); with one thread,
// 2,000 files against one file shows what following many files costs apart from running them in parallel.
//
// Figures vary with the load of the machine: run each more than once and read the range.
//
//   build/release/bench/scale_bench
//   SCALE_DAEMON=/path/to/other/fernwick build/release/bench/scale_bench --benchmark_filter=Idle
//
// SCALE_DAEMON names another daemon binary to run (to compare two builds); SCALE_DB_FSYNC=1 runs it with
// db.fsync on, so that every stored position is flushed to disk. The files are made in a temporary
// directory, removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "00000000-0000-0000-0000-000000000001";
constexpr size_t kLineSize = 200;

fernwick::testing::TempDir& Dir() {
  static fernwick::testing::TempDir dir;
  return dir;
}

std::string Line() {
  static const std::string kText =
      "2024-01-02T03:04:05.123456Z INFO  http-server request served method=GET path=/api/v1/items/12345 "
      "status=200 bytes=5123 duration=12.3ms user=alice trace=4bf92f3577b34da6a3ce929d0e0e4736 ";
  std::string line;
  for (size_t i = 0; line.size() < kLineSize - 1; i++) line += kText[i % kText.size()];
  return line + "\n";
}

// A fresh directory of `files` files holding one line each; returns the paths.
std::vector<std::string> MakeFiles(const std::string& root, int files) {
  fs::remove_all(root);
  fs::create_directories(root);
  std::vector<std::string> paths;
  for (int i = 0; i < files; i++) {
    paths.push_back(root + "/f" + std::to_string(i) + ".log");
    std::ofstream(paths.back()) << Line();
  }
  return paths;
}

void Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// The daemon, started on a configuration that follows `root`, and stopped by its pid.
class Daemon {
 public:
  Daemon(const fernwick::testing::FakeHec& hec, const std::string& root, const std::string& polling,
         const std::string& batching, int64_t pipeline_threads = 0)
      : data_(Dir().path() + "/data") {
    fs::remove_all(data_);
    std::ostringstream c;
    const char* fsync = std::getenv("SCALE_DB_FSYNC");
    c << "[general]\ndataPath = " << data_ << "\nlogLevel = warn\ndefaultOutput = splunk\n"
      << (fsync != nullptr && std::string(fsync) == "1" ? "db.fsync = true\n" : "")
      << (pipeline_threads > 0 ? "pipelineThreads = " + std::to_string(pipeline_threads) + "\n" : "")
      << "[output.splunk]\nurl = " << hec.event_url() << "\ntoken = " << kToken
      << "\nackUrl = " << hec.ack_url() << "\nackEnabled = true\ncompressionLevel = nocompression\n"
      << batching << "[input.files::bench]\npath = " << root
      << "\nglob = *.log\npollingInterval = " << polling << "\nwalkingInterval = 5s\n";
    const std::string conf = Dir().path() + "/fernwick.conf";
    std::ofstream(conf, std::ios::trunc) << c.str();
    const char* binary = std::getenv("SCALE_DAEMON");
    process_ = std::make_unique<fernwick::testing::Process>(
        std::vector<std::string>{binary != nullptr ? binary : FERNWICK_BINARY, "monitor", "-conf", conf,
                                 "-environment", "linux"},
        std::map<std::string, std::string>{}, Dir().path());
  }
  ~Daemon() {
    process_->Signal(SIGTERM);
    process_->Wait();
  }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_->running(); }
  std::string Stderr() const { return process_->Stderr(); }

 private:
  std::string data_;
  std::unique_ptr<fernwick::testing::Process> process_;
};

// Waits until the collector holds `count` events; false when the daemon ended or `limit` passed.
bool AwaitEvents(const fernwick::testing::FakeHec& hec, Daemon& daemon, size_t count,
                 std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (hec.event_count() < count) {
    if (!daemon.running() || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

void BM_IdleFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::string polling = std::to_string(state.range(1)) + "ms";
  for (auto _ : state) {
    const std::string root = Dir().path() + "/idle";
    const std::vector<std::string> paths = MakeFiles(root, files);
    fernwick::testing::FakeHec hec({.token = kToken, .ack = true, .keep_events = false});
    Daemon daemon(hec, root, polling, "frequency = 5s\nevents = 1\n");
    if (!AwaitEvents(hec, daemon, files, 600s)) {
      state.SkipWithError(("the first lines were not all posted: " + daemon.Stderr()).c_str());
      return;
    }
    // Every wait doubles up to 32 times the polling interval: twice that is enough to reach the maximum.
    std::this_thread::sleep_for(std::chrono::milliseconds(64 * state.range(1)) + 2s);
    const double cpu0 = fernwick::testing::ProcessCpuSeconds(daemon.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(20s);
    const double cpu = fernwick::testing::ProcessCpuSeconds(daemon.pid()) - cpu0;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["idle_cpu_pct"] = cpu / seconds * 100;
    state.counters["threads"] = static_cast<double>(fernwick::testing::ProcessStatus(daemon.pid(), "Threads"));
    state.counters["rss_mib"] = static_cast<double>(fernwick::testing::ProcessStatus(daemon.pid(), "VmRSS")) / 1024;

    std::vector<double> latencies;
    for (int probe = 0; probe < 20; probe++) {
      std::this_thread::sleep_for(500ms);
      const size_t before = hec.event_count();
      const auto start = Clock::now();
      Append(paths[(static_cast<size_t>(probe) * 7919) % paths.size()], Line());
      if (!AwaitEvents(hec, daemon, before + 1, 60s)) {
        state.SkipWithError("a probe line was not posted");
        return;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["latency_median_ms"] = latencies[latencies.size() / 2];
    state.counters["latency_max_ms"] = latencies.back();
    state.counters["peak_rss_mib"] =
        static_cast<double>(fernwick::testing::ProcessStatus(daemon.pid(), "VmHWM")) / 1024;
  }
}
BENCHMARK(BM_IdleFiles)
    ->ArgNames({"files", "polling_ms"})
    ->Args({10000, 100})
    ->Args({10000, 250})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The CPU seconds of the daemon's threads by kind.
struct ThreadCpu {
  explicit ThreadCpu(pid_t pid)
      : pipelines(Seconds("pipelines", pid)),
        writer(Seconds("splunk-writer", pid)),
        notify(Seconds("file-notify", pid)),
        pipelines_switches(fernwick::testing::ThreadsSwitches("pipelines", pid)),
        writer_switches(fernwick::testing::ThreadsSwitches("splunk-writer", pid)) {}
  static double Seconds(std::string_view prefix, pid_t pid) {
    return static_cast<double>(fernwick::testing::ThreadsCpuNanos(prefix, pid)) / 1e9;
  }
  double pipelines, writer, notify;
  int64_t pipelines_switches, writer_switches;
};

void BM_BusyFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  constexpr int64_t kLines = 1'000'000;
  constexpr int kLinesPerWrite = 50;
  const int64_t lines_per_second = state.range(2);
  std::string chunk;
  for (int i = 0; i < kLinesPerWrite; i++) chunk += Line();
  for (auto _ : state) {
    const std::string root = Dir().path() + "/busy";
    const std::vector<std::string> paths = MakeFiles(root, files);
    fernwick::testing::FakeHec hec({.token = kToken, .ack = true, .keep_events = false});
    Daemon daemon(hec, root, "250ms", "frequency = 100ms\nevents = 0\n", state.range(1));
    if (!AwaitEvents(hec, daemon, files, 600s)) {
      state.SkipWithError(("the first lines were not all posted: " + daemon.Stderr()).c_str());
      return;
    }
    std::vector<int> fds;
    for (const std::string& p : paths) fds.push_back(::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    const double cpu0 = fernwick::testing::ProcessCpuSeconds(daemon.pid());
    const ThreadCpu threads0(daemon.pid());
    const auto start = Clock::now();
    const auto pause = std::chrono::nanoseconds(
        lines_per_second > 0 ? 1'000'000'000LL * kLinesPerWrite / lines_per_second : 0);
    for (int64_t written = 0; written < kLines; written += kLinesPerWrite) {
      const int64_t n = written / kLinesPerWrite;
      if (lines_per_second > 0) std::this_thread::sleep_until(start + n * pause);
      (void)!::write(fds[static_cast<size_t>(n) % fds.size()], chunk.data(), chunk.size());
    }
    for (int fd : fds) ::close(fd);
    if (!AwaitEvents(hec, daemon, static_cast<size_t>(files + kLines), 600s)) {
      state.SkipWithError("not every line was posted");
      return;
    }
    const double cpu = fernwick::testing::ProcessCpuSeconds(daemon.pid()) - cpu0;
    const ThreadCpu threads1(daemon.pid());
    state.counters["lines_per_cpu_s"] = static_cast<double>(kLines) / cpu;
    state.counters["pipelines_cpu_s"] = threads1.pipelines - threads0.pipelines;
    state.counters["writer_cpu_s"] = threads1.writer - threads0.writer;
    state.counters["notify_cpu_s"] = threads1.notify - threads0.notify;
    state.counters["pipelines_switches"] =
        static_cast<double>(threads1.pipelines_switches - threads0.pipelines_switches);
    state.counters["writer_switches"] =
        static_cast<double>(threads1.writer_switches - threads0.writer_switches);
    state.counters["wall_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["threads"] =
        static_cast<double>(fernwick::testing::ProcessStatus(daemon.pid(), "Threads"));
    state.counters["peak_rss_mib"] =
        static_cast<double>(fernwick::testing::ProcessStatus(daemon.pid(), "VmHWM")) / 1024;
  }
}
BENCHMARK(BM_BusyFiles)
    ->ArgNames({"files", "pipeline_threads", "lines_per_s"})
    ->Args({1, 0, 250'000})
    ->Args({2000, 0, 250'000})
    ->Args({1, 0, 0})
    ->Args({2000, 0, 0})
    ->Args({2000, 2, 0})
    ->Args({2000, 1, 0})
    ->Args({2000, 1, 250000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
