// The cost of the calls every hot path makes: a log call on a disabled level and a counter increment.
#include <benchmark/benchmark.h>

#include "core/log/log.h"
#include "core/metrics/metrics.h"

namespace {

using namespace fernwick::core;

void BM_DisabledDebugLog(benchmark::State& state) {
  if (state.thread_index() == 0) log::SetLevel("info");
  int64_t i = 0;
  for (auto _ : state) {
    log::Debug().Printf("event {} of {}", i++, "pipeline");
  }
}
BENCHMARK(BM_DisabledDebugLog)->Threads(1)->Threads(8)->UseRealTime();

void BM_DisabledDebugLogPrefixed(benchmark::State& state) {
  log::Logger logger = log::WithPrefix("file-/var/log/syslog - ");
  int64_t i = 0;
  for (auto _ : state) {
    logger.Debug().Printf("event {}", i++);
  }
}
BENCHMARK(BM_DisabledDebugLogPrefixed)->Threads(1)->Threads(8)->UseRealTime();

void BM_CounterIncrement(benchmark::State& state) {
  metrics::Counter* c = metrics::GetCounter("bench_counter");
  for (auto _ : state) c->Increment();
}
BENCHMARK(BM_CounterIncrement)->Threads(1)->Threads(8)->UseRealTime();

void BM_RateValue(benchmark::State& state) {
  metrics::Rate* r = metrics::GetRate("bench_rate");
  int64_t i = 0;
  for (auto _ : state) r->Value(i++ & 1023);
}
BENCHMARK(BM_RateValue)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
