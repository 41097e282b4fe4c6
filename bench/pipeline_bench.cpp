// Pipelines: throughput of a long chain of pipes, and the cost of many idle pipelines.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include "core/log/log.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/pipeline_builder.h"

namespace {

using namespace fernwick;
using namespace std::chrono_literals;

// Makes `total` log-line events, then says it is exhausted.
class CountingInput : public pipeline::Input {
 public:
  CountingInput(int64_t total, std::latch* done) : total_(total), done_(done) {}
  core::Result<std::shared_ptr<const pipeline::PipelineConfiguration>> Initialize(
      const pipeline::Context&) override {
    return std::make_shared<const pipeline::PipelineConfiguration>(
        pipeline::PipelineConfiguration{.Polling = 1s});
  }
  std::string_view Name() const override { return "counting"; }
  core::Result<pipeline::EventPtr> Next(const pipeline::Context&) override {
    if (made_ == total_) {
      if (made_++ == total_) done_->count_down();
      return core::Error::Exhausted();
    }
    made_++;
    return pipeline::NewEvent(core::Time{}, {}, base_, pipeline::EventFields(),
                              std::string("2024-01-02T03:04:05Z INFO request served in 12ms path=/healthz"));
  }

 private:
  int64_t total_;
  int64_t made_ = 0;
  std::latch* done_;
  std::shared_ptr<const pipeline::EventFields> base_ = std::make_shared<pipeline::EventFields>();
};

class PassThrough : public pipeline::Pipe {
 public:
  core::Error Initialize(const pipeline::Context&,
                         const std::shared_ptr<const pipeline::PipelineConfiguration>&) override {
    return {};
  }
  std::string_view Name() const override { return "pass"; }
  core::Result<pipeline::EventPtr> Next(const pipeline::Context& ctx, pipeline::Source& source) override {
    return source.Next(ctx);
  }
};

void BM_TwelvePipesIntoDevnull(benchmark::State& state) {
  constexpr int64_t kEvents = 200'000;
  auto builder =
      pipeline::NewPipelineBuilder("bench").SetOutputBuilder(pipeline::output::devnull::NewBuilder());
  for (int i = 0; i < 12; i++) builder = builder.AddPipe(std::make_shared<PassThrough>());
  for (auto _ : state) {
    std::latch done(1);
    auto p = builder.SetInput(std::make_shared<CountingInput>(kEvents, &done)).Build();
    done.wait();
    state.PauseTiming();
    (void)(*p)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_TwelvePipesIntoDevnull)->UseRealTime()->Unit(benchmark::kMillisecond);

class IdleInput : public pipeline::Input {
 public:
  core::Result<std::shared_ptr<const pipeline::PipelineConfiguration>> Initialize(
      const pipeline::Context&) override {
    return std::make_shared<const pipeline::PipelineConfiguration>(
        pipeline::PipelineConfiguration{.Polling = 1s, .MaxPolling = 5s});
  }
  std::string_view Name() const override { return "idle"; }
  core::Result<pipeline::EventPtr> Next(const pipeline::Context&) override { return core::Error::NoData(); }
};

int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      int64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

struct Usage {
  int64_t switches;
  double cpu_seconds;
};
Usage Now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return {ru.ru_nvcsw + ru.ru_nivcsw,
          static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9};
}

// 2,000 pipelines whose inputs never have anything: what they cost in memory, and how often they wake once
// their back-off has reached its maximum (polling 1 s, maximum 5 s).
void BM_IdlePipelines(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto warmup = 8s, window = 10s;
  auto builder =
      pipeline::NewPipelineBuilder("idle").SetOutputBuilder(pipeline::output::devnull::NewBuilder());
  for (auto _ : state) {
    const int64_t rss_before = ResidentBytes();
    std::vector<std::unique_ptr<pipeline::Pipeline>> pipelines;
    pipelines.reserve(n);
    for (int i = 0; i < n; i++)
      pipelines.push_back(std::move(*builder.SetInput(std::make_shared<IdleInput>()).Build()));
    std::this_thread::sleep_for(warmup);
    const int64_t rss_after = ResidentBytes();
    const Usage start = Now();
    std::this_thread::sleep_for(window);
    const Usage end = Now();
    const double seconds = std::chrono::duration<double>(window).count();
    state.counters["rss_per_pipeline_KiB"] = static_cast<double>(rss_after - rss_before) / n / 1024;
    state.counters["wakeups_per_s"] = static_cast<double>(end.switches - start.switches) / seconds;
    state.counters["wakeups_per_pipeline_s"] =
        static_cast<double>(end.switches - start.switches) / seconds / n;
    state.counters["cpu_percent"] = 100 * (end.cpu_seconds - start.cpu_seconds) / seconds;
    state.counters["cpu_us_per_wakeup"] =
        1e6 * (end.cpu_seconds - start.cpu_seconds) / (end.switches - start.switches);
    state.PauseTiming();
    std::vector<std::thread> closers;
    for (int t = 0; t < 8; t++) {
      closers.emplace_back([&, t] {
        for (int i = t; i < n; i += 8) (void)pipelines[i]->Close();
      });
    }
    for (auto& c : closers) c.join();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IdlePipelines)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
