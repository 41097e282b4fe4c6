// Regular expressions on the per-event path: routing and join patterns (match), field extraction (find
// with groups), masking (replace) and hashing (replace with a function), on 200-byte log lines.
#include <benchmark/benchmark.h>

#include <string>

#include "core/regexp.h"

namespace {

using namespace fernwick::core;

// 200 bytes, as a typical application log line.
const std::string kLine =
    "2023-11-14T22:13:20.123Z INFO  [http-nio-8080-exec-7] c.e.shop.CheckoutController - order 88412 paid "
    "with card 4111-1111-1111-1111 by user alice@example.com in 182 ms (cart 17 items)\n";

std::string LatinLine() {
  std::string line = kLine;
  // In UTF-8 this byte opens a three-byte sequence, but ASCII follows it, so the line is invalid.
  // Index 120 is a hyphen inside the card number.
  line[120] = '\xe9';  // a Latin-1 byte: not UTF-8
  return line;
}

// Called before each timed loop, so compiling is never part of the figures.
Regexp Must(const char* pattern) { return Regexp::Compile(pattern).value(); }

void BM_MatchStringNoMatch(benchmark::State& state) {
  // None of the alternatives occurs in the line, so no early match can cut the search short.
  const Regexp re = Must("ERROR|FATAL|panic:");
  for (auto _ : state) benchmark::DoNotOptimize(re.MatchString(kLine));
  state.SetBytesProcessed(state.iterations() * kLine.size());
}
BENCHMARK(BM_MatchStringNoMatch);

void BM_MatchStringEventStart(benchmark::State& state) {
  // The anchor lets the first 11 characters, 2023-11-14T, decide the match. No byte rate is set,
  // as the rest of the line doesn't matter.
  const Regexp re = Must("^\\d{4}-\\d{2}-\\d{2}T");
  for (auto _ : state) benchmark::DoNotOptimize(re.MatchString(kLine));
}
BENCHMARK(BM_MatchStringEventStart);

void BM_MatchStringNotUtf8(benchmark::State& state) {
  // The same pattern as in BM_MatchStringNoMatch, so the two differ only in the line's encoding.
  const Regexp re = Must("ERROR|FATAL|panic:");
  const std::string line = LatinLine();
  for (auto _ : state) benchmark::DoNotOptimize(re.MatchString(line));
}
BENCHMARK(BM_MatchStringNotUtf8);

// The extraction processor asks for at most two matches: exactly one is wanted.
void BM_FindAllSubmatchExtract(benchmark::State& state) {
  // Captures the timestamp, INFO, http-nio-8080-exec-7 and c.e.shop.CheckoutController. The " +"
  // before the bracket takes the two spaces after INFO.
  const Regexp re = Must("^(?P<time>\\S+) (?P<level>[A-Z]+) +\\[(?P<thread>[^\\]]+)\\] (?P<logger>\\S+) - ");
  for (auto _ : state) {
    auto matches = re.FindAllStringSubmatch(kLine, 2);
    benchmark::DoNotOptimize(matches.data());
  }
}
BENCHMARK(BM_FindAllSubmatchExtract);

void BM_FindSubmatchSamplingKey(benchmark::State& state) {
  const Regexp re = Must("user (?P<key>\\S+)");
  const int key = re.SubexpIndex("key");
  for (auto _ : state) {
    auto m = re.FindStringSubmatch(kLine);
    benchmark::DoNotOptimize(m[key].data());
  }
}
BENCHMARK(BM_FindSubmatchSamplingKey);

void BM_ReplaceAllLiteralMask(benchmark::State& state) {
  // Matches seven times: 2023, 8080, the first four digits of 88412, and the four card groups. The
  // replacement is as long as each match, so the length stays the same.
  const Regexp re = Must("\\d{4}");
  for (auto _ : state) {
    std::string out = re.ReplaceAllString(kLine, "####");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ReplaceAllLiteralMask);

void BM_ReplaceAllTemplate(benchmark::State& state) {
  const Regexp re = Must("(\\d{4})-\\d{4}-\\d{4}-(?P<last>\\d{4})");
  for (auto _ : state) {
    // The card number becomes 4111-****-****-1111, mixing a numbered and a named reference.
    std::string out = re.ReplaceAllString(kLine, "$1-****-****-${last}");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ReplaceAllTemplate);

void BM_ReplaceAllNoMatch(benchmark::State& state) {
  // Neither the date nor the card number fits this pattern, so the figure is the cost of a search
  // that replaces nothing.
  const Regexp re = Must("\\b\\d{3}-\\d{2}-\\d{4}\\b");
  for (auto _ : state) {
    std::string out = re.ReplaceAllString(kLine, "***-**-****");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ReplaceAllNoMatch);

void BM_ReplaceAllFuncEmail(benchmark::State& state) {
  const Regexp re = Must("[\\w.+-]+@[\\w-]+\\.[\\w.]+");
  for (auto _ : state) {
    // The callback appends its replacement to the output it is given instead of returning a
    // string. The 17-character address becomes h:17; no hash is computed, so the time is that of
    // matching and calling back.
    std::string out = re.ReplaceAllStringFunc(kLine, [](std::string_view match, std::string& o) {
      o.append("h:");
      o.append(std::to_string(match.size()));
    });
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ReplaceAllFuncEmail);

}  // namespace
