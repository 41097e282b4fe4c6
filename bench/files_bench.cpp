// File inputs: tailing a large file of 200-byte lines into the discard output, on one thread and through
// a running pipeline; walking a tree of 10,000 files.
//
// The files are made at run time under $TMPDIR (default /tmp) and removed afterwards.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/database/db.h"
#include "core/log/log.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/input/file/dir/walker.h"
#include "pipeline/input/file/dir/watcher.h"
#include "pipeline/input/file/input/file_input.h"
#include "pipeline/output/devnull/devnull.h"
#include "testing/splunk_kit.h"
#include "pipeline/output/splunk/writer.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/trim.h"
#include "testing/fake_hec.h"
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
// stored position reaches its end (every line delivered and acknowledged); the CPU per line of the pipeline
// threads, of the writer's task, and of the whole process (the fake collector's parsing included).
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
    const int64_t pipeline0 = ThreadsCpuNanos("pipelines"), writer0 = ThreadsCpuNanos("splunk-writer");
    const double process0 = ProcessCpuSeconds();
    auto builder = pipeline::NewPipelineBuilder("files-watcher:bench")
                       .SetOutput(writer)
                       .AddPipe(pipeline::NewTrimPipe(false, true, "\r\n"));
    auto watcher = *file::dir::NewWatcher("bench", builder, root, "*.log", std::nullopt, false, false, "",
                                          10ms, 1h, store.ack, 0, false, pipeline::EventFields(), {}, 12500ms,
                                          256, 1 << 20, 16, 128);
    file::FileID id = *file::StatFileID(path);
    while (store.ack->GetPos(id).Pos < size) std::this_thread::sleep_for(1ms);
    pipeline_ns += static_cast<double>(ThreadsCpuNanos("pipelines") - pipeline0);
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

class NoReceiver : public file::dir::watcherReceiver {
 public:
  core::Error onAdded(const std::shared_ptr<file::File>&, size_t) override { return {}; }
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
