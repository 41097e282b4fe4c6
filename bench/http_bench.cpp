// 1 MB POSTs (a full HEC batch) to a loopback keep-alive server, over TCP and over a Unix socket, through
// core::http::Client. The counters show how many connections the server accepted: one means every request
// reused the first connection.
#include <benchmark/benchmark.h>

#include "core/http/client.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace {

using namespace fernwick::core::http;
using fernwick::testing::HttpAnswer;
using fernwick::testing::HttpServer;

void PostLoop(benchmark::State& state, HttpServer& server) {
  server.Answer("/services/collector", HttpAnswer::Json(200, R"({"text":"Success","code":0})"));
  ClientConfiguration conf;
  conf.Url = URL::Parse(server.url()).value();
  auto client = NewClient(conf).value();
  const std::string batch(1 << 20, 'e');
  const bool declared = state.range(0) != 0;
  for (auto _ : state) {
    BytesReader body(batch);
    ClientRequest req;
    req.Url = URL::Parse("/services/collector").value();
    req.Body = &body;
    if (declared) req.Headers.Set("Content-Length", std::to_string(batch.size()));
    auto resp = client->Do(req);
    if (!resp.ok()) {
      state.SkipWithError(std::string(resp.error().message()).c_str());
      break;
    }
    benchmark::DoNotOptimize((*resp)->BodyText());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
  state.counters["connections"] = server.connections();
  state.counters["requests"] = static_cast<double>(server.request_count());
}

void BM_Post1MB_TCP(benchmark::State& state) {
  HttpServer server({.record_bodies = false});
  PostLoop(state, server);
}
BENCHMARK(BM_Post1MB_TCP)->ArgName("declared_length")->Arg(0)->Arg(1)->UseRealTime();

void BM_Post1MB_Unix(benchmark::State& state) {
  fernwick::testing::TempDir dir;
  HttpServer server({.unix_socket = dir.Path("hec.sock"), .record_bodies = false});
  PostLoop(state, server);
}
BENCHMARK(BM_Post1MB_Unix)->ArgName("declared_length")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
