// The hand-written JSON string encoder, which every event's message and fields pass through.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json/json.h"
#include "pipeline/event_fields.h"

namespace {

using namespace fernwick;

std::string Repeat(std::string_view piece, size_t size) {
  std::string out;
  while (out.size() < size) out.append(piece);
  out.resize(size);
  return out;
}

void Encode(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();  // a batch buffer keeps its capacity
    core::json::EncodeString(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// A typical access-log line, no escapes.
const std::string kAscii = Repeat(
    "10.1.2.3 - - [02/Jan/2006:15:04:05 +0000] GET /api/v1/namespaces/default/pods?watch=true HTTP/1.1 200 ",
    4096);

void BM_EncodeAscii(benchmark::State& state) { Encode(state, kAscii.substr(0, state.range(0))); }
BENCHMARK(BM_EncodeAscii)->Arg(64)->Arg(256)->Arg(4096);

// A JSON log line logged as text: quotes every few bytes.
void BM_EncodeQuoted(benchmark::State& state) {
  Encode(state, Repeat(R"({"level":"info","msg":"request done","status":200,"path":"/healthz"}\n)", 4096));
}
BENCHMARK(BM_EncodeQuoted);

void BM_EncodeMultiByte(benchmark::State& state) {
  Encode(state, Repeat("Grüße aus Köln, 日本語のログ行, emoji \xF0\x9F\x98\x80; ", 4096));
}
BENCHMARK(BM_EncodeMultiByte);

void BM_EncodeInvalidBytes(benchmark::State& state) {
  Encode(state, Repeat("binary\xff\xfe\x00\x01 ", 4096));
}
BENCHMARK(BM_EncodeInvalidBytes);

// The per-event field set of a container log event, encoded afresh every time.
void BM_EncodeEventFields(benchmark::State& state) {
  pipeline::EventFields f;
  f.V.emplace("stream", "stdout");
  f.V.emplace("container_id", "3f2a9c0e5b7d4e1f8a6b2c9d0e1f2a3b4c5d6e7f8a9b0c1d2e3f4a5b6c7d8e9f");
  f.V.emplace("pid", 4242);
  f.V.emplace("ratio", 0.25);
  std::string out;
  for (auto _ : state) {
    out.clear();
    f.EncodeFields(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeEventFields);

}  // namespace
