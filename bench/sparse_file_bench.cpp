// A sparse file in a followed folder, through the real daemon built optimized, with the default output
// settings: `truncate -s 100G app.log` reads as megabyte lines of zero bytes (each some 6 MiB of JSON to
// post) for as long as the daemon runs, while a second file of the folder gets a line every 75 ms. For 45 s
// the collector on loopback takes everything (acknowledging each batch when the argument says so); then
// the daemon is stopped. Reports:
//   peak_rss_mib       the daemon's peak resident memory (VmHWM)
//   rss_at_end_mib     its resident memory at the end of the window
//   neighbour_lines    the lines of the second file delivered in the window, of 600 written
//   neighbour_max_s    the longest a line of the second file took from its write to the collector
//   flood_mib          the megabyte lines of the sparse file delivered in the window
//   cpu_s              the daemon's CPU time in the window
//
//   build/release/bench/sparse_file_bench
//
// SPARSE_FILE_DAEMON names another daemon binary to run (to compare two builds); SPARSE_FILE_SECONDS
// another window. The files are made in a temporary directory, removed at exit.
#include <benchmark/benchmark.h>
#include <signal.h>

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
constexpr int kNeighbourLines = 600;
constexpr auto kFirstLineLimit = 60s;

std::chrono::seconds Window() {
  const char* seconds = std::getenv("SPARSE_FILE_SECONDS");
  return std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 45);
}

// Only what the daemon needs to run: everything else, the batching and compression included, as shipped.
std::string Config(const fernwick::testing::FakeHec& hec, const std::string& data, const std::string& logs,
                   bool ack) {
  std::ostringstream c;
  c << "[general]\ndataPath = " << data << "\nlogLevel = warn\ndefaultOutput = splunk\n"
    << "[output.splunk]\nurl = " << hec.event_url() << "\ntoken = " << kToken << "\n";
  if (ack) c << "ackUrl = " << hec.ack_url() << "\nackEnabled = true\n";
  // A named input takes no defaults of its own: the shipped file's intervals.
  c << "[input.files::flood]\npath = " << logs << "\nglob = *.log\npollingInterval = 250ms\n"
    << "walkingInterval = 5s\n";
  return c.str();
}

void BM_SparseFile(benchmark::State& state) {
  const bool ack = state.range(0) == 1;
  fernwick::testing::TempDir dir;
  const std::string logs = dir.Path("logs");
  const std::string data = dir.Path("data");
  fs::create_directories(logs);
  double peak = 0, rss_at_end = 0, delivered = 0, slowest = 0, flood = 0, cpu = 0;
  for (auto _ : state) {
    fs::remove_all(data);
    for (const char* name : {"/app.log", "/other.log"}) fs::remove(logs + name);
    std::ofstream(logs + "/app.log").close();
    fs::resize_file(logs + "/app.log", uint64_t{100} << 30);
    std::ofstream(logs + "/other.log").close();

    fernwick::testing::FakeHec::Options options{.token = kToken, .ack = ack};
    options.keep_if = [](std::string_view e) { return e.rfind("neighbour ", 0) == 0; };
    options.server.record_bodies = false;
    fernwick::testing::FakeHec hec(options);
    std::ofstream(dir.Path("fernwick.conf"), std::ios::trunc) << Config(hec, data, logs, ack);
    const char* binary = std::getenv("SPARSE_FILE_DAEMON");
    fernwick::testing::Process daemon({binary != nullptr ? binary : FERNWICK_BINARY, "monitor", "-conf",
                                       dir.Path("fernwick.conf"), "-environment", "linux"},
                                      {}, dir.path());
    if (!hec.WaitForEvents(1, kFirstLineLimit)) {
      state.SkipWithError(("nothing was delivered: " + daemon.Stderr()).c_str());
      break;
    }

    // One line every 75 ms, each noted when it is written and when the collector first holds it.
    const auto start = Clock::now();
    const auto window = Window();
    std::vector<Clock::time_point> written, arrived;
    std::ofstream other(logs + "/other.log", std::ios::app);
    while (Clock::now() - start < window) {
      const auto now = Clock::now();
      const auto due = start + static_cast<int>(written.size()) * window / kNeighbourLines;
      if (static_cast<int>(written.size()) < kNeighbourLines && now >= due) {
        other << "neighbour " << written.size() << "\n" << std::flush;
        written.push_back(now);
      }
      for (size_t got = hec.events().size(); arrived.size() < got;) arrived.push_back(now);
      std::this_thread::sleep_for(5ms);
    }
    for (size_t i = 0; i < arrived.size(); i++) {
      slowest = std::max(slowest, std::chrono::duration<double>(arrived[i] - written[i]).count());
    }
    // A line still waiting at the end has waited at least this long.
    if (arrived.size() < written.size()) {
      slowest =
          std::max(slowest, std::chrono::duration<double>(Clock::now() - written[arrived.size()]).count());
    }
    delivered = static_cast<double>(arrived.size());
    flood = static_cast<double>(hec.event_count() - arrived.size());
    peak = static_cast<double>(fernwick::testing::ProcessStatus(daemon.pid(), "VmHWM")) / 1024.0;
    rss_at_end = static_cast<double>(fernwick::testing::ProcessStatus(daemon.pid(), "VmRSS")) / 1024.0;
    cpu = fernwick::testing::ProcessCpuSeconds(daemon.pid());
    daemon.Signal(SIGTERM);
    if (daemon.Wait() != 0) state.SkipWithError("the daemon did not end cleanly");
  }
  state.counters["peak_rss_mib"] = peak;
  state.counters["rss_at_end_mib"] = rss_at_end;
  state.counters["neighbour_lines"] = delivered;
  state.counters["neighbour_max_s"] = slowest;
  state.counters["flood_mib"] = flood;
  state.counters["cpu_s"] = cpu;
}
BENCHMARK(BM_SparseFile)
    ->ArgName("ack")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
