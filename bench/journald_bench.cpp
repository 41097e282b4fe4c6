// The journal input: entries per second from real journal files (written once at start by
// systemd-journal-remote, 200k entries by default, FERNWICK_BENCH_JOURNAL_ENTRIES to change) into the
// discard output, which acknowledges each event, so every position is saved in the state database; and the
// same with the events dropped unacknowledged, which is the cost of reading alone (a Splunk output
// acknowledges only the last event of each batch).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/database/db.h"
#include "core/log/log.h"
#include "pipeline/input/journald/input.h"
#include "pipeline/output/devnull/devnull.h"
#include "testing/journal_files.h"
#include "testing/temp_dir.h"

namespace {

using namespace fernwick;
using namespace std::chrono_literals;

constexpr uint64_t kStart = 1'700'000'000'000'000;

int64_t EntryCount() {
  const char* n = std::getenv("FERNWICK_BENCH_JOURNAL_ENTRIES");
  return n != nullptr ? std::atoll(n) : 200'000;
}

// A journal directory with EntryCount() entries shaped like a service's log lines, made once.
const std::string& JournalDir() {
  static testing::TempDir* tmp = new testing::TempDir();
  static const std::string dir = [] {
    const std::string path = tmp->Path("journal");
    std::filesystem::create_directory(path);
    std::string text;
    for (int64_t i = 0; i < EntryCount(); i++) {
      const std::string n = std::to_string(i);
      testing::AppendExportEntry(text,
                                 {.RealtimeUsec = kStart + static_cast<uint64_t>(i),
                                  .MonotonicUsec = 1000 + static_cast<uint64_t>(i),
                                  .BootID = "0123456789abcdef0123456789abcdef",
                                  .Fields = {{"MESSAGE", "GET /api/v1/items/" + n + " 200 served in 12ms"},
                                             {"PRIORITY", "6"},
                                             {"SYSLOG_IDENTIFIER", "app"},
                                             {"SYSLOG_FACILITY", "3"},
                                             {"SYSLOG_PID", "1234"},
                                             {"_PID", "1234"},
                                             {"_UID", "1000"},
                                             {"_GID", "1000"},
                                             {"_COMM", "app"},
                                             {"_EXE", "/usr/bin/app"},
                                             {"_SYSTEMD_UNIT", "app.service"},
                                             {"_HOSTNAME", "node-1"},
                                             {"_TRANSPORT", "journal"}}});
    }
    if (core::Error err = testing::WriteJournalExport(path + "/bench.journal", text); !err.ok()) {
      std::fprintf(stderr, "%s\n", std::string(err.message()).c_str());
      std::abort();
    }
    return path;
  }();
  return dir;
}

void BM_Journal(benchmark::State& state, bool acknowledge) {
  core::log::SetLevel("error");
  const std::string& journal = JournalDir();
  testing::TempDir db_dir;
  auto db = core::database::OpenWithConfiguration(db_dir.path(), {.CompactAt = 1 << 20});
  if (!db.ok()) {
    state.SkipWithError("cannot open the state database");
    return;
  }
  std::shared_ptr<pipeline::Output> devnull = *pipeline::output::devnull::NewBuilder()->Build();
  const pipeline::Context ctx{.OutputName = "devnull"};
  int64_t read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)(*db)->DropTable(false, "journald");
    auto in = pipeline::input::journald::NewInput(journal, {}, pipeline::NewEventFields(), 1s, 0s, 0s, **db,
                                                  0s, 1 << 20, pipeline::input::journald::OpenJournal);
    state.ResumeTiming();
    (void)(*in)->Initialize(ctx);
    for (int64_t i = 0; i < EntryCount(); i++) {
      core::Result<pipeline::EventPtr> e = (*in)->Next(ctx);
      if (!e.ok()) {
        state.SkipWithError("the journal ended early");
        return;
      }
      if (acknowledge) devnull->Publish(ctx, std::move(*e));
      read++;
    }
    state.PauseTiming();
    (void)(*in)->Close();
    in->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(read);
}
BENCHMARK_CAPTURE(BM_Journal, IntoDevnull, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Journal, ReadOnly, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
