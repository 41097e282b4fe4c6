// File inputs: tailing a large file of 200-byte lines into the discard output, on one thread and through
// a running pipeline; walking a tree of 10,000 files.
//
// The files are made at run time under $TMPDIR (default /tmp) and removed afterwards.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/database/db.h"
#include "core/log/log.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/input/file/dir/walker.h"
#include "pipeline/input/file/dir/watcher.h"
#include "pipeline/input/file/input/file_input.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/splunk/testing_kit.h"
#include "pipeline/output/splunk/writer.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/trim.h"
#include "testing/fake_hec.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/thread_cpu.h"

namespace {

using namespace fernwick;
using fernwick::testing::ThreadsCpuNanos;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace file = pipeline::input::file;

constexpr int64_t kLineSize = 200;

// One directory for the whole run, removed with everything in it at exit.
fernwick::testing::TempDir& Dir() {
  static fernwick::testing::TempDir dir;
  return dir;
}

// A log file of `mib` MiB, made once: lines of 199 bytes of text and a newline.
std::string BigFile(int64_t mib, const std::string& dir = Dir().path()) {
  std::string path = dir + "/big" + std::to_string(mib) + ".log";
  if (fs::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  std::string line;
  const std::string text =
      "2024-01-02T03:04:05.123456Z INFO  http-server request served method=GET path=/api/v1/items/12345 "
      "status=200 bytes=5123 duration=12.3ms user=alice trace=4bf92f3577b34da6a3ce929d0e0e4736 ";
  for (int i = 0; line.size() < kLineSize - 1; i++) line += text[i % text.size()];
  line += '\n';
  std::string block;
  for (int i = 0; i < 4096; i++) block += line;
  for (int64_t written = 0; written < mib << 20; written += static_cast<int64_t>(block.size())) out << block;
  return path;
}

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The peak resident memory of the process so far, in MiB.
double PeakResidentMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Store {
  Store() {
    const std::string dir = Dir().path() + "/db-" + std::to_string(counter++);
    fs::create_directories(dir);
    db = std::move(*core::database::OpenWithConfiguration(dir, {.CompactAt = 1 << 20}));
    ack = *file::db::NewAckDB(*db, 1h);
  }
  static inline int counter = 0;
  std::unique_ptr<core::database::DB> db;
  std::shared_ptr<file::db::AckDB> ack;
};

// One thread reads every line and hands it to the discard output, which acknowledges it: the work of one
// file's pipeline task, without the waits.
void BM_TailIntoDiscard(benchmark::State& state) {
  core::log::SetLevel("warn");
  const std::string path = BigFile(state.range(0));
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  pipeline::output::devnull::Output out;
  int64_t lines = 0;
  for (auto _ : state) {
    Store store;
    auto f = *file::NewFile(path);
    auto in =
        file::input::NewFileInput(store.ack, f, pipeline::EventFields(), {}, 0, 1s, 1s, 256, 1 << 20, 128);
    (void)in->Initialize(pipeline::BackgroundCtx());
    const pipeline::Context ctx = pipeline::BackgroundCtx();
    for (;;) {
      core::Result<pipeline::EventPtr> e = in->Next(ctx);
      if (!e.ok()) break;
      out.Publish(ctx, std::move(*e));
      lines++;
    }
    if (in->pos() != size || in->posAck() != size)
      state.SkipWithError("not everything was read and acknowledged");
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(lines * kLineSize);
  state.counters["ns_per_line"] = benchmark::Counter(
      static_cast<double>(lines), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TailIntoDiscard)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same file through a running pipeline (its own task, the run loop, the discard output): wall time
// until the last line is acknowledged, and the CPU the process spent per line.
void BM_TailPipelineIntoDiscard(benchmark::State& state) {
  core::log::SetLevel("warn");
  const std::string path = BigFile(state.range(0));
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  int64_t lines = 0;
  double cpu = 0;
  for (auto _ : state) {
    Store store;
    auto f = *file::NewFile(path);
    auto in =
        file::input::NewFileInput(store.ack, f, pipeline::EventFields(), {}, 0, 10ms, 1s, 256, 1 << 20, 128);
    const double cpu0 = ProcessCpuSeconds();
    auto p = pipeline::NewPipelineBuilder("bench")
                 .SetOutputBuilder(pipeline::output::devnull::NewBuilder())
                 .SetInput(in)
                 .Build();
    while (in->posAck() < size) std::this_thread::sleep_for(1ms);
    cpu += ProcessCpuSeconds() - cpu0;
    (void)(*p)->Close();
    lines += size / kLineSize;
  }
  state.SetItemsProcessed(lines);
  state.counters["cpu_ns_per_line"] = cpu * 1e9 / static_cast<double>(lines);
  state.counters["peak_rss_mib"] = PeakResidentMiB();
}
BENCHMARK(BM_TailPipelineIntoDiscard)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The host-file road as the daemon builds it: a directory watcher, a pipeline per file with the trim pipe,
// the HEC writer, the fake collector on loopback with indexer acknowledgement. Wall time until the file's
// stored position reaches its end (every line delivered and acknowledged); the CPU per line of the file's
// pipeline task, of the writer's task, and of the whole process (the fake collector's parsing included).
void BM_HostFileToCollector(benchmark::State& state) {
  core::log::SetLevel("warn");
  constexpr char kToken[] = "00000000-0000-0000-0000-000000000001";
  const std::string root = Dir().path() + "/hec-root";
  fs::create_directories(root);
  const std::string path = BigFile(state.range(0), root);
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  const int64_t lines_in_file = size / kLineSize;
  int64_t lines = 0;
  double pipeline_ns = 0, writer_ns = 0, process_ns = 0;
  for (auto _ : state) {
    fernwick::testing::FakeHec hec({.token = kToken, .ack = true, .keep_events = false});
    Store store;
    auto settings = pipeline::output::splunk::SettingsFor(hec, core::SystemClock(), kToken);
    settings.ackEnabled = true;
    settings.sendFrequency = 100ms;
    settings.sendBytes = 786432;
    auto writer = pipeline::output::splunk::NewSplunkPipelineOutput(settings);
    (void)writer->Initialize(pipeline::BackgroundCtx());
    const int64_t pipeline0 = ThreadsCpuNanos("file-"), writer0 = ThreadsCpuNanos("splunk-writer");
    const double process0 = ProcessCpuSeconds();
    auto builder = pipeline::NewPipelineBuilder("files-watcher:bench")
                       .SetOutput(writer)
                       .AddPipe(pipeline::NewTrimPipe(false, true, "\r\n"));
    auto watcher = *file::dir::NewWatcher("bench", builder, root, "*.log", std::nullopt, false, false, "",
                                          10ms, 1h, store.ack, 0, false, pipeline::EventFields(), {}, 12500ms,
                                          256, 1 << 20, 16, 128);
    file::FileID id = *file::StatFileID(path);
    while (store.ack->GetPos(id).Pos < size) std::this_thread::sleep_for(1ms);
    pipeline_ns += static_cast<double>(ThreadsCpuNanos("file-") - pipeline0);
    writer_ns += static_cast<double>(ThreadsCpuNanos("splunk-writer") - writer0);
    process_ns += (ProcessCpuSeconds() - process0) * 1e9;
    (void)watcher->Close();
    (void)writer->Close();
    lines += lines_in_file;
  }
  state.SetItemsProcessed(lines);
  state.counters["pipeline_cpu_ns_per_line"] = pipeline_ns / static_cast<double>(lines);
  state.counters["writer_cpu_ns_per_line"] = writer_ns / static_cast<double>(lines);
  state.counters["process_cpu_ns_per_line"] = process_ns / static_cast<double>(lines);
  state.counters["peak_rss_mib"] = PeakResidentMiB();
}
BENCHMARK(BM_HostFileToCollector)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// User and system CPU seconds of process `pid` so far, its threads that ended included.
double ChildCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command, which is in parentheses and may hold blanks: state is field 3, utime 14.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; i++) rest >> field;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The peak resident memory of process `pid` so far, in MiB.
double ChildPeakResidentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The real daemon, built optimized, tails one host log file into the fake collector on loopback with
// indexer acknowledgement, as configured by a user; argument 1 turns compression off. Wall time from the
// start of the process until the collector took every line; the daemon's CPU per line (its start-up
// included) and its peak resident memory.
void BM_DaemonHostFileToCollector(benchmark::State& state) {
  constexpr char kToken[] = "00000000-0000-0000-0000-000000000001";
  const std::string root = Dir().path() + "/daemon-root";
  fs::create_directories(root + "/logs");
  const std::string path = BigFile(128, root + "/logs");
  const int64_t lines_in_file = static_cast<int64_t>(fs::file_size(path)) / kLineSize;
  int64_t lines = 0;
  double cpu = 0, peak_mib = 0;
  for (auto _ : state) {
    fernwick::testing::FakeHec hec({.token = kToken, .ack = true, .keep_events = false});
    const std::string data = root + "/data";
    fs::remove_all(data);
    std::ofstream(root + "/fernwick.conf", std::ios::trunc)
        << "[general]\ndataPath = " << data << "\nlogLevel = warn\ndefaultOutput = splunk\n"
        << "[output.splunk]\nurl = " << hec.event_url() << "\ntoken = " << kToken
        << "\nackUrl = " << hec.ack_url() << "\nackEnabled = true\nfrequency = 100ms\nevents = 0\n"
        << (state.range(0) == 1 ? "compressionLevel = nocompression\n" : "")
        << "[input.files::bench]\npath = " << root << "/logs\nglob = *.log\npollingInterval = 10ms\n"
        << "walkingInterval = 1s\n";
    fernwick::testing::Process daemon(
        {FERNWICK_BINARY, "monitor", "-conf", root + "/fernwick.conf", "-environment", "linux"}, {}, root);
    while (hec.event_count() < static_cast<size_t>(lines_in_file) && daemon.running()) {
      std::this_thread::sleep_for(1ms);
    }
    if (!daemon.running()) {
      state.SkipWithError(("the daemon ended: " + daemon.Stderr()).c_str());
      break;
    }
    cpu += ChildCpuSeconds(daemon.pid());
    peak_mib = std::max(peak_mib, ChildPeakResidentMiB(daemon.pid()));
    daemon.Signal(SIGTERM);
    if (daemon.Wait() != 0) state.SkipWithError("the daemon did not end cleanly");
    lines += lines_in_file;
  }
  state.SetItemsProcessed(lines);
  state.counters["daemon_cpu_ns_per_line"] = cpu * 1e9 / static_cast<double>(lines);
  state.counters["daemon_peak_rss_mib"] = peak_mib;
}
BENCHMARK(BM_DaemonHostFileToCollector)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

class NoReceiver : public file::dir::watcherReceiver {
 public:
  core::Error onAdded(const std::shared_ptr<file::File>&) override { return {}; }
  core::Error onRemoved(const std::shared_ptr<file::File>&) override { return {}; }
};

const std::string& TenThousandFiles() {
  static std::string root;
  if (!root.empty()) return root;
  root = Dir().path() + "/tree";
  for (int d = 0; d < 100; d++) {
    const std::string sub = root + "/svc" + std::to_string(d) + "/logs";
    fs::create_directories(sub);
    for (int f = 0; f < 100; f++) std::ofstream(sub + "/f" + std::to_string(f) + ".log") << "x\n";
  }
  return root;
}

// A walk over 10,000 followed files, as every walk after the first one is.
void BM_WalkTenThousandFiles(benchmark::State& state) {
  core::log::SetLevel("warn");
  NoReceiver receiver;
  file::dir::walker w({TenThousandFiles(), "*/logs/*.log", std::nullopt, false, false, "", 16}, receiver);
  (void)w.Walk();
  if (w.watched() != 10000) state.SkipWithError("not every file is followed");
  for (auto _ : state) (void)w.Walk();
  w.CloseAll();
}
BENCHMARK(BM_WalkTenThousandFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first walk, which opens every file.
void BM_FirstWalkTenThousandFiles(benchmark::State& state) {
  core::log::SetLevel("warn");
  NoReceiver receiver;
  for (auto _ : state) {
    file::dir::walker w({TenThousandFiles(), "*/logs/*.log", std::nullopt, false, false, "", 16}, receiver);
    (void)w.Walk();
    state.PauseTiming();
    w.CloseAll();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstWalkTenThousandFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
