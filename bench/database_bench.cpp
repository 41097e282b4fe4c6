// The state database under the load of acknowledgement hooks: puts of read positions over a set of keys,
// with and without a flush to disk per put, and how long a compaction of a large table holds the database's
// lock (every put, get and acknowledgement waits meanwhile). Files go to $TMPDIR.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/database/db.h"
#include "core/database/writer.h"
#include "testing/temp_dir.h"

namespace {

using namespace fernwick::core;
using namespace fernwick::core::database;

Value PositionKey(int64_t i) { return StringValue(fmt::format("/var/log/containers/pod-{}.log", i)); }

// Puts over 1,000 keys, with the default compaction threshold of 1 MiB. Arg: fsync after every put.
void BM_Put(benchmark::State& state) {
  fernwick::testing::TempDir dir;
  auto db = OpenWithConfiguration(dir.path(), {.CompactAt = 1 << 20, .Fsync = state.range(0) != 0});
  auto table = *(*db)->GetTable("file_ackdb");
  std::vector<Value> keys;
  for (int i = 0; i < 1000; i++) keys.push_back(PositionKey(i));
  int64_t i = 0;
  for (auto _ : state) {
    if (!table->Put(keys[i % 1000], Int64Value(i)).ok()) state.SkipWithError("put failed");
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Put)->ArgName("fsync")->Arg(0)->Arg(1)->Iterations(100'000)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

// A put that compacts a table of 10,000 rows: the time the lock is held.
void BM_CompactionHoldsTheLock(benchmark::State& state) {
  fernwick::testing::TempDir dir;
  Rows rows;
  for (int i = 0; i < 10'000; i++) PutRow(rows, PositionKey(i), Int64Value(i));
  if (!WriteAll(dir.path() + "/file_ackdb.tbl", rows).ok()) std::abort();
  auto db = OpenWithConfiguration(dir.path(), {.CompactAt = 1});
  auto table = *(*db)->GetTable("file_ackdb");
  int64_t i = 0;
  for (auto _ : state) {
    if (!table->Put(PositionKey(i % 10'000), Int64Value(i)).ok()) state.SkipWithError("put failed");
    i++;
  }
  state.counters["rows"] = static_cast<double>(table->GetAll().size());
}
BENCHMARK(BM_CompactionHoldsTheLock)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
