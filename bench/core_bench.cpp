// The cost of the calls every hot path makes: a log call on a disabled level and a counter increment; and
// of a written line whose values are escaped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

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

// An enabled line with a path and an error text as its values, written to /dev/null; argument 1 puts
// control characters into the values, which are then written as escapes.
void BM_EnabledInfoLine(benchmark::State& state) {
  log::SetLevel("info");
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  const std::string path =
      "/var/lib/kubelet/pods/0123456789abcdef/volumes/kubernetes.io~empty-dir/logs/app.log";
  const std::string text = state.range(0) == 0
                               ? "failed to read the body of the answer: connection reset by peer"
                               : "failed to read the body\r\nof the answer: \x1b[31mreset\x1b[0m";
  for (auto _ : state) log::Info().Printf("file {} could not be read. {}", path, text);
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
}
BENCHMARK(BM_EnabledInfoLine)->Arg(0)->Arg(1);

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
