// Date texts on the hot path: container runtimes stamp every log line in RFC 3339 with nanoseconds.
#include <benchmark/benchmark.h>

#include <string>

#include "core/timelayout.h"

namespace {

using namespace fernwick::core;

// The two stamps name one instant, 23:13:20 at +01:00 being 22:13:20 in UTC, with the same nine
// fraction digits, so the two ParseRFC3339 benchmarks differ in the suffix alone.
constexpr std::string_view kStamp = "2023-11-14T22:13:20.123456789Z";
constexpr std::string_view kStampWithOffset = "2023-11-14T23:13:20.123456789+01:00";

void BM_ParseRFC3339Nano(benchmark::State& state) {
  for (auto _ : state) {
    Result<Time> t = ParseRFC3339(kStamp);
    // Nothing else reads the result; without this the compiler could drop the parse.
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseRFC3339Nano);

void BM_ParseRFC3339NanoWithOffset(benchmark::State& state) {
  for (auto _ : state) {
    Result<Time> t = ParseRFC3339(kStampWithOffset);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseRFC3339NanoWithOffset);

// The time-extract default: the RFC 3339 layout read in the host's zone.
void BM_ParseTimeRFC3339NanoInLocal(benchmark::State& state) {
  // Looked up before the loop, so its cost stays out of the timing.
  const Zone local = Zone::Local();
  for (auto _ : state) {
    Result<ZonedTime> t = ParseTime(kRFC3339Nano, kStampWithOffset, local);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseTimeRFC3339NanoInLocal);

void BM_ParseTimeSyslogLayout(benchmark::State& state) {
  const Zone local = Zone::Local();
  for (auto _ : state) {
    Result<ZonedTime> t = ParseTime("Jan _2 15:04:05", "Nov 14 22:13:20", local);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseTimeSyslogLayout);

void BM_FormatRFC3339Nano(benchmark::State& state) {
  const Time t = ParseRFC3339(kStamp).value();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer in the usual libraries, so later rounds reuse what the 30
    // characters needed in the first.
    out.clear();
    AppendTime(out, t, kRFC3339Nano);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatRFC3339Nano);

void BM_FormatRFC3339NanoString(benchmark::State& state) {
  const Time t = ParseRFC3339(kStamp).value();
  for (auto _ : state) {
    // A new string each round, so making and freeing it counts here, unlike with the reused buffer
    // above.
    std::string s = FormatTime(t, kRFC3339Nano);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FormatRFC3339NanoString);

void BM_FormatCustomLayoutInZone(benchmark::State& state) {
  const Time t = ParseRFC3339(kStamp).value();
  // Berlin is at +01:00 in November, so the stamp comes out as "Tue Nov 14 23:13:20.123 CET 2023".
  const Zone berlin = Zone::Load("Europe/Berlin").value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendTime(out, t, "Mon Jan _2 15:04:05.000 MST 2006", berlin);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatCustomLayoutInZone);

}  // namespace
