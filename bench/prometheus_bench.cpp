// The Prometheus text parser: samples per second on the body of a real prometheus-node-exporter (every
// default collector, fetched once at start) and on a made-up body of one million samples shaped like an
// exporter's (counters and gauges with a few labels, histograms and summaries), read from memory.
//
//   scripts/bench prometheus_bench
#include <benchmark/benchmark.h>

#include <string>

#include "core/http/client.h"
#include "core/http/reader.h"
#include "pipeline/input/prometheus/parser.h"
#include "testing/node_exporter.h"
#include "testing/temp_dir.h"

namespace {

using namespace fernwick;
using pipeline::input::prometheus::Metric;
using pipeline::input::prometheus::NewParser;

// The exporter's body, or empty with why in `error`.
std::string NodeExporterBody(std::string* error) {
  testing::TempDir dir;
  // Declared after the directory it is given, so it is destroyed first, while the directory still
  // exists.
  testing::NodeExporter exporter(dir.path(), {});
  if (!exporter.ok()) {
    *error = exporter.error();
    return {};
  }
  std::shared_ptr<core::http::Client> client = core::http::NewClient({}).value();
  core::http::ClientRequest request;
  request.Url = core::http::URL::Parse(exporter.url()).value();
  core::Result<std::unique_ptr<core::http::ClientResponse>> response = client->Do(request);
  if (!response.ok()) {
    *error = std::string(response.error().message());
    return {};
  }
  // The text is copied out before the response is closed and the exporter stops, so the returned
  // body depends on neither.
  core::Result<std::string> body = (*response)->BodyText();
  (void)(*response)->Close();  // the body is read
  if (!body.ok()) *error = std::string(body.error().message());
  return body.ok() ? *body : std::string();
}

std::string MillionSamples() {
  std::string body;
  // Reserves 100 MiB up front, so that appending doesn't keep moving a growing body.
  body.reserve(100 << 20);
  int samples = 0;
  // The limit is tested only between families, so the last one is always complete. Four families
  // give 40 + 40 + 48 + 7 = 135 samples; 7,407 such rounds give 999,945, and a counter and a gauge
  // family more end it at 1,000,025.
  for (int family = 0; samples < 1'000'000; family++) {
    const std::string name = "app_family_" + std::to_string(family);
    switch (family % 4) {
      case 0:
        body += "# HELP " + name + "_total Requests handled.\n# TYPE " + name + "_total counter\n";
        for (int i = 0; i < 40; i++, samples++) {
          // The code label runs from 200 to 239, which makes each of the 40 lines a separate
          // series.
          body += name + "_total{code=\"" + std::to_string(200 + i) + "\",method=\"GET\",path=\"/api/v1/items\"} " +
                  std::to_string(123456 + i * 7) + "\n";
        }
        break;
      case 1:
        body += "# HELP " + name + " Bytes in use.\n# TYPE " + name + " gauge\n";
        for (int i = 0; i < 40; i++, samples++) {
          // std::to_string prints a double with six decimals, so device sda1 gets
          // 1500000000.250000.
          body += name + "{device=\"sda" + std::to_string(i) + "\"} " + std::to_string(i * 1.5e9 + 0.25) + "\n";
        }
        break;
      case 2:
        body += "# HELP " + name + "_seconds Latency.\n# TYPE " + name + "_seconds histogram\n";
        for (int set = 0; set < 4; set++) {
          // Kept without braces so that the bucket lines can add le after it. Each set yields ten
          // buckets, a sum and a count, 12 samples.
          const std::string labels = "handler=\"h" + std::to_string(set) + "\"";
          for (const char* le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "+Inf"}) {
            body += name + "_seconds_bucket{" + labels + ",le=\"" + le + "\"} 42\n";
            samples++;
          }
          body += name + "_seconds_sum{" + labels + "} 12.75\n" + name + "_seconds_count{" + labels + "} 42\n";
          samples += 2;
        }
        break;
      default:
        body += "# HELP " + name + "_seconds Pauses.\n# TYPE " + name + "_seconds summary\n";
        for (const char* q : {"0", "0.25", "0.5", "0.75", "1"}) {
          // The value has an exponent, and the sum and count lines below have no labels at all,
          // two forms the other families don't produce.
          body += name + "_seconds{quantile=\"" + q + "\"} 2.2e-05\n";
          samples++;
        }
        body += name + "_seconds_sum 0.0125\n" + name + "_seconds_count 913\n";
        samples += 2;
        break;
    }
  }
  return body;
}

void ParseBody(benchmark::State& state, const std::string& body) {
  int64_t samples = 0;
  // One Metric serves all iterations, while the reader and parser are made anew for each, since a
  // pass uses up the body.
  Metric m;
  for (auto _ : state) {
    core::http::BytesReader reader(body);
    std::unique_ptr<pipeline::input::prometheus::parser> p = NewParser(reader);
    while (*p->Next(m)) samples++;
    benchmark::DoNotOptimize(m.val);
  }
  state.SetItemsProcessed(samples);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  // Samples are summed over all iterations, so the division gives the count the parser returned
  // for one body.
  state.counters["samples_per_body"] = static_cast<double>(samples) / static_cast<double>(state.iterations());
}

void BM_ParseNodeExporterBody(benchmark::State& state) {
  // Must stand before the body, whose initializer writes to it. Both are static, so the exporter
  // is started once, and a failed fetch is kept and not tried again.
  static std::string error;
  static const std::string body = NodeExporterBody(&error);
  if (body.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  ParseBody(state, body);
}
BENCHMARK(BM_ParseNodeExporterBody)->Unit(benchmark::kMicrosecond);

void BM_ParseMillionSamples(benchmark::State& state) {
  // Built once, before the timed loop, and kept for repeated calls of this function.
  static const std::string body = MillionSamples();
  ParseBody(state, body);
}
BENCHMARK(BM_ParseMillionSamples)->Unit(benchmark::kMillisecond);

}  // namespace
