// The HEC road: encoding a log line into a batch, the writer end to end into a fake collector on loopback
// (without compression and at gzip level 1), and publishing from several pipeline tasks at once.
//
// Counters: allocs_per_event counts allocations (tcmalloc's hook); writer_cpu_ns_per_event is the CPU time of
// the writer's worker task (from /proc/self/task/*/schedstat), producer_cpu_ns_per_event that of the tasks
// that made and published the events, process_cpu_ns_per_event everything, the fake collector included.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocations.h"
#include "core/bounded_queue.h"
#include "core/generator/generator.h"
#include "core/http/client.h"
#include "core/log/log.h"
#include "pipeline/output/splunk/batch.h"
#include "pipeline/output/splunk/message.h"
#include "pipeline/output/splunk/writer.h"
#include "testing/fake_hec.h"
#include "testing/thread_cpu.h"

namespace {

using namespace fernwick;
using fernwick::testing::ThreadsCpuNanos;
using namespace std::chrono_literals;
using pipeline::output::splunk::Batch;
using pipeline::output::splunk::EncodeMessage;
using pipeline::output::splunk::MessageMaker;
using pipeline::output::splunk::NewSplunkPipelineOutput;
using pipeline::output::splunk::WriterSettings;

// The fake collector is set up with this token and BenchWriter sends it in the Authorization
// header, so both sides have to use the same constant.
constexpr char kToken[] = "00000000-0000-0000-0000-0000000000b0";

// A 200-byte container log line with the fields a Kubernetes pod's lines carry.
std::shared_ptr<const pipeline::EventFields> BaseFields() {
  // One set is made per run and handed to every event by shared pointer, so its cost does not show
  // up in the per-event figures.
  auto base = std::make_shared<pipeline::EventFields>();
  base->V.emplace("kubernetes_namespace", "payments");
  base->V.emplace("kubernetes_pod_name", "checkout-7d9f8b6c5d-x2x4z");
  base->V.emplace("kubernetes_container_name", "checkout");
  base->V.emplace("kubernetes_container_id",
                  "3f1a9c0e2b7d4c8e9f6a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2d3e4f5a6");
  base->V.emplace("kubernetes_node_name", "ip-10-0-12-34.ec2.internal");
  base->V.emplace("kubernetes_container_image", "registry.example.com/payments/checkout:1.42.0");
  return base;
}

const std::string kLine =
    "2024-05-01T12:34:56.789012345Z INFO  [http-nio-8080-exec-7] c.e.checkout.OrderController - order "
    "placed id=8f14e45f-ceea-467f-a0e6-8d2f3c1b5a90 items=3 total=129.95 currency=EUR latency_ms=42";

// The line with its order id and time changed by `n`, so that batches compress as real logs do, not as
// one line repeated.
pipeline::EventPtr Line(const std::shared_ptr<const pipeline::EventFields>& base, uint64_t n = 0) {
  std::string text = kLine;
  // The product wraps modulo 2^64. Its low 32 bits, the only ones used below, differ for every n
  // below 2^32 because the multiplier is odd, so no two events of a run share an order id. Adding
  // 1 keeps n = 0 from giving an id of all zeros.
  uint64_t x = (n + 1) * 0x9E3779B97F4A7C15ULL;
  const size_t id = text.find("id=") + 3;
  // Overwrites the eight hex digits before the first dash, lowest four bits first, so the line
  // keeps its length. For n = 0 the low half of x is 7F4A7C15 and the id starts with 51c7a4f7.
  for (size_t i = 0; i < 8; i++, x >>= 4) text[id + i] = "0123456789abcdef"[x & 15];
  pipeline::EventFields own(pipeline::EventFields::Map{{"stream", pipeline::FieldValue("stdout")}});
  // The event time moves on by 1,234,567 ns per n, so n = 2 lies 2,469,134 ns after the base time.
  return pipeline::NewEvent(
      core::FromUnixNanos(1'714'566'896'789'012'345 + static_cast<int64_t>(n) * 1'234'567),
      {.Source = "/var/log/containers/checkout.log",
       .Type = "kube:container:checkout",
       .Index = "k8s_logs",
       .Host = "ip-10-0-12-34"},
      base, std::move(own), pipeline::MessageBytes(std::move(text)));
}

// Encodes one prepared event again and again, so building the event is not part of the
// measurement.
void BM_EncodeLine(benchmark::State& state) {
  auto base = BaseFields();
  pipeline::EventPtr event = Line(base);
  core::log::Logger log = core::log::WithPrefix("bench ");
  MessageMaker maker("main", "");
  Batch batch(0, &log);
  int64_t bytes = 0;
  // Read after the event, the maker and the batch exist, which leaves their own allocations out of
  // the count.
  const int64_t before = bench::Allocations();
  for (auto _ : state) {
    for (const auto& m : maker.Make(*event)) {
      EncodeMessage(m, batch.Target());
      batch.Wrote();
    }
    // 768 << 10 is 786,432 bytes, the sendBytes of BenchWriter, so the body grows to about the
    // size of a real batch before it starts over.
    if (batch.body().size() > (768 << 10)) {
      bytes += static_cast<int64_t>(batch.body().size());
      batch.Reset();
    }
  }
  state.counters["allocs_per_event"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - before) / state.iterations());
  // The length of the raw text, not of the encoded message with its fields.
  state.counters["message_bytes"] = static_cast<double>(kLine.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeLine);

// The clock decides whose time is read: the calling thread's or the whole process's. A reading of
// 2 s and 5 ns gives 2,000,000,005.
int64_t CpuNanos(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// Returns a writer that is already initialized, so callers can publish at once; closing it is left
// to them.
std::shared_ptr<pipeline::Output> BenchWriter(const testing::FakeHec& hec, int level) {
  core::http::ClientConfiguration conf;
  conf.Url = core::http::URL::Parse(hec.url()).value();
  conf.Headers.Set("Authorization", std::string("Splunk ") + kToken);
  conf.Headers.Set("X-Splunk-Request-Channel", core::generator::UUID4());
  WriterSettings s{
      .client = core::http::NewClient(conf).value(),
      .postPath = core::http::URL::Parse(testing::FakeHec::kEventPath).value(),
      .sendFrequency = 5s,
      .sendBytes = 786432,
      .gzipCompressionLevel = level,
  };
  auto writer = NewSplunkPipelineOutput(std::move(s));
  (void)writer->Initialize({});
  return writer;
}

// Events published by `producers` tasks into one writer, until the collector has them all.
void PublishAndDeliver(benchmark::State& state, int level, int producers) {
  constexpr int64_t kEvents = 200'000;
  testing::FakeHec hec({.token = kToken, .keep_events = false, .server = {.record_bodies = false}});
  auto writer = BenchWriter(hec, level);
  auto base = BaseFields();
  // A running total over all iterations, because the collector outlives them: the second iteration
  // waits for 400,000 events, not 200,000.
  size_t delivered = 0;
  int64_t producer_cpu = 0;
  const int64_t writer_cpu_before = ThreadsCpuNanos("splunk-writer");
  const int64_t process_cpu_before = CpuNanos(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<int64_t> cpu{0};
    for (int p = 0; p < producers; p++) {
      // p is captured by value since the loop changes it while the threads run. The thread clock
      // covers only its own thread, so each producer measures itself and adds to the shared
      // atomic.
      threads.emplace_back([&, p] {
        const int64_t start = CpuNanos(CLOCK_THREAD_CPUTIME_ID);
        // Interleaves the numbers so that producers never repeat one: with 4 producers, p = 1
        // makes 1, 5, 9 and so on.
        for (int64_t i = 0; i < kEvents / producers; i++) writer->Publish({}, Line(base, i * producers + p));
        cpu += CpuNanos(CLOCK_THREAD_CPUTIME_ID) - start;
      });
    }
    for (std::thread& t : threads) t.join();
    producer_cpu += cpu;
    // Comes after the joins, so every event has been published before the flush and the tail of
    // the last batch is covered too.
    writer->Flush(false);
    // Dividing first gives the number really published when producers does not divide kEvents: 3
    // producers would make 199,998.
    delivered += static_cast<size_t>(kEvents / producers * producers);
    if (!hec.WaitForEvents(delivered, 120s)) state.SkipWithError("the collector did not get every event");
  }
  const double events = static_cast<double>(delivered);
  // Read before Close, because a task that has ended no longer has an entry under /proc/self/task.
  state.counters["writer_cpu_ns_per_event"] = (ThreadsCpuNanos("splunk-writer") - writer_cpu_before) / events;
  state.counters["producer_cpu_ns_per_event"] = producer_cpu / events;
  state.counters["process_cpu_ns_per_event"] =
      (CpuNanos(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_before) / events;
  state.counters["posts"] = hec.posts();
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  (void)writer->Close();
}

void BM_EndToEnd(benchmark::State& state) { PublishAndDeliver(state, static_cast<int>(state.range(0)), 1); }
BENCHMARK(BM_EndToEnd)->ArgName("gzip")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WriterPublish(benchmark::State& state) {
  PublishAndDeliver(state, 0, static_cast<int>(state.range(0)));
}
// Real time is needed because the work happens on other threads, which the benchmark thread's CPU
// time would miss.
void WithProducers(benchmark::internal::Benchmark* b) {
  b->ArgName("producers")->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_WriterPublish)->Apply(WithProducers);

// The queue alone: producers push, one consumer takes batches and drops them.
void BM_QueueOnly(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int64_t kItems = 1'000'000;
  for (auto _ : state) {
    // A new queue for each iteration, since the previous one was closed to stop its consumer.
    core::BoundedQueue<pipeline::EventPtr, pipeline::EventWeight> queue(
        pipeline::output::splunk::kQueueCapacity, pipeline::output::splunk::kQueueBytes);
    std::thread consumer([&] {
      std::vector<pipeline::EventPtr> taken;
      while (queue.PopBatch(taken, 64) > 0) taken.clear();
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
      threads.emplace_back([&] {
        for (int64_t i = 0; i < kItems / producers; i++) {
          pipeline::EventPtr e;  // the flush marker: nothing to make or free
          queue.Push(e);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // Closing has to wait for the producers' joins, so that no push meets a closed queue, and has
    // to precede the consumer's join, because the consumer leaves its loop only when PopBatch
    // returns 0.
    queue.Close();
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * (kItems / producers * producers));
}
BENCHMARK(BM_QueueOnly)->Apply(WithProducers);

}  // namespace
