// Pipelines: throughput of a long chain of pipes, and the cost of many idle pipelines.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "core/log/log.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/pipeline_builder.h"

namespace {

using namespace fernwick;
using namespace std::chrono_literals;

// Makes `total` log-line events, then says it is exhausted.
class CountingInput : public pipeline::Input {
 public:
  // The latch stays the caller's: only its address is kept, so it must outlive the input and
  // whatever pipeline holds it.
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
  // One base field set, made with the input and shared by its events, so the per-event cost holds
  // no allocation for it.
  std::shared_ptr<const pipeline::EventFields> base_ = std::make_shared<pipeline::EventFields>();
};

// Asks the stage before it and returns the answer untouched, errors included, so a chain of these
// costs only the calls themselves. It keeps no state, which lets the same objects serve one
// pipeline after another.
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

// Times 200,000 events from the building of the pipeline until its input reports that it is
// exhausted, with twelve pipes between input and output.
void BM_TwelvePipesIntoDevnull(benchmark::State& state) {
  constexpr int64_t kEvents = 200'000;
  auto builder =
      pipeline::NewPipelineBuilder("bench").SetOutputBuilder(pipeline::output::devnull::NewBuilder());
  // The pipes are added once, before the timed loop; each iteration then only sets a new input on
  // the same builder.
  for (int i = 0; i < 12; i++) builder = builder.AddPipe(std::make_shared<PassThrough>());
  for (auto _ : state) {
    // A latch works once, so each iteration needs its own. It is declared before the pipeline so
    // that it is destroyed after it, as the input inside holds a bare pointer to it.
    std::latch done(1);
    auto p = builder.SetInput(std::make_shared<CountingInput>(kEvents, &done)).Build();
    done.wait();
    // Closing is kept out of the figure, which is meant to show throughput alone.
    state.PauseTiming();
    (void)(*p)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
// Real time, because the benchmark's own thread mostly sleeps on the latch and its CPU time would
// say little about the pipeline's work.
BENCHMARK(BM_TwelvePipesIntoDevnull)->UseRealTime()->Unit(benchmark::kMillisecond);

// Answers every read with "no data" rather than "exhausted", so its pipeline stays alive and goes
// on polling, backing off from 1 s to 5 s.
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

// Finds the process's resident memory by reading the first word of each line of /proc/self/status
// until VmRSS. The kernel gives that figure in KiB, hence the factor 1024. Returns 0 if the file
// or the entry is not there.
int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      int64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    // Drops the rest of a line that is not wanted, so the next word read is again a key.
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Running totals for the whole process, all threads together. Only the difference of two readings
// means anything.
struct Usage {
  int64_t switches;
  double cpu_seconds;
};
Usage Now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  // Voluntary and involuntary switches are added up; the benchmark takes their number as its
  // measure of wake-ups.
  return {ru.ru_nvcsw + ru.ru_nivcsw,
          static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9};
}

// 2,000 pipelines whose inputs never have anything: what they cost in memory, and how often they wake once
// their back-off has reached its maximum (polling 1 s, maximum 5 s).
void BM_IdlePipelines(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The warm-up lets the back-off climb to its maximum before counting starts; a shorter one would
  // count the more frequent early polls as well.
  const auto warmup = 8s, window = 10s;
  auto builder =
      pipeline::NewPipelineBuilder("idle").SetOutputBuilder(pipeline::output::devnull::NewBuilder());
  for (auto _ : state) {
    // Read before the first pipeline exists, so the later difference covers all that they
    // allocate, the vector of pointers included.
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
    // Growth shared out over the pipelines: 40,960,000 bytes over 2,000 of them is 20,480 bytes
    // each, shown as 20 KiB.
    state.counters["rss_per_pipeline_KiB"] = static_cast<double>(rss_after - rss_before) / n / 1024;
    // For scale: if each of 2,000 pipelines woke once every 5 s, this would show 400, and the
    // figure per pipeline 0.2.
    state.counters["wakeups_per_s"] = static_cast<double>(end.switches - start.switches) / seconds;
    state.counters["wakeups_per_pipeline_s"] =
        static_cast<double>(end.switches - start.switches) / seconds / n;
    state.counters["cpu_percent"] = 100 * (end.cpu_seconds - start.cpu_seconds) / seconds;
    state.counters["cpu_us_per_wakeup"] =
        1e6 * (end.cpu_seconds - start.cpu_seconds) / (end.switches - start.switches);
    state.PauseTiming();
    std::vector<std::thread> closers;
    for (int t = 0; t < 8; t++) {
      // Thread t closes pipelines t, t + 8, t + 16 and so on, so no two threads touch the same one
      // and 2,000 split into 250 each. t is captured by value because the loop goes on changing it
      // while the threads run.
      closers.emplace_back([&, t] {
        for (int i = t; i < n; i += 8) (void)pipelines[i]->Close();
      });
    }
    for (auto& c : closers) c.join();
    state.ResumeTiming();
  }
}
// One iteration is enough: the warm-up and the window alone take 18 s.
BENCHMARK(BM_IdlePipelines)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// An output that takes `batch` events every `every` from a queue of the writer's size, as a writer posting to
// a slow collector does: once the queue is full, its publishers wait for room.
class SlowOutput final : public pipeline::Output {
 public:
  SlowOutput(size_t batch, core::Duration every)
      : consumer_([this, batch, every] {
          std::vector<pipeline::EventPtr> taken;
          while (!stop_.load()) {
            // The sleep sets the pace: 200 events every 500 ms is at most 400 a second, so a full
            // queue of 4,096 holds about ten seconds of work.
            std::this_thread::sleep_for(every);
            taken.clear();
            (void)queue_.PopBatch(taken, batch, core::SystemClock().Now());
          }
        }) {}
  ~SlowOutput() override {
    // The flag goes up first, as the consumer looks at it only at the top of its loop. The join
    // can therefore last about one more interval, and it must come before the queue and the flag
    // are destroyed, since the thread uses both.
    stop_.store(true);
    queue_.Close();
    consumer_.join();
  }
  void Flush(bool) override {}
  core::Error Initialize(const pipeline::Context&) override { return {}; }
  std::string_view Name() const override { return "slow"; }
  void Publish(const pipeline::Context&, pipeline::EventPtr event) override { (void)queue_.Push(event); }
  // From now on nothing waits for room (the benchmark's end).
  void Release() { queue_.StopWaiting(); }

 private:
  core::BoundedQueue<pipeline::EventPtr> queue_{4096};
  std::atomic<bool> stop_{false};
  // Must stay the last member: the thread starts during construction and uses the queue and the
  // flag at once, so both have to exist by then.
  std::thread consumer_;
};

// Hands every pipeline the one shared output; a pipeline's close leaves it open.
class SharedOutputBuilder final : public pipeline::PipelineOutputBuilder {
 public:
  explicit SharedOutputBuilder(std::shared_ptr<pipeline::Output> output) : output_(std::move(output)) {}
  core::Result<std::shared_ptr<pipeline::Output>> Build() override {
    // A new wrapper for each pipeline around the one output. It overrides no Close, so a
    // pipeline's close is not passed on, while Flush, Initialize and Publish are.
    struct Kept final : pipeline::Output {
      explicit Kept(std::shared_ptr<pipeline::Output> o) : o_(std::move(o)) {}
      void Flush(bool final) override { o_->Flush(final); }
      core::Error Initialize(const pipeline::Context& ctx) override { return o_->Initialize(ctx); }
      std::string_view Name() const override { return o_->Name(); }
      void Publish(const pipeline::Context& ctx, pipeline::EventPtr e) override {
        o_->Publish(ctx, std::move(e));
      }
      std::shared_ptr<pipeline::Output> o_;
    };
    return std::shared_ptr<pipeline::Output>(std::make_shared<Kept>(output_));
  }
  std::string_view Name() const override { return "slow"; }

 private:
  std::shared_ptr<pipeline::Output> output_;
};

// Always has another event, until closed.
class EndlessInput final : public pipeline::Input {
 public:
  core::Result<std::shared_ptr<const pipeline::PipelineConfiguration>> Initialize(
      const pipeline::Context&) override {
    return std::make_shared<const pipeline::PipelineConfiguration>(
        pipeline::PipelineConfiguration{.Polling = 1s});
  }
  std::string_view Name() const override { return "endless"; }
  core::Result<pipeline::EventPtr> Next(const pipeline::Context&) override {
    if (closed_.load()) return core::Error::Exhausted();
    return pipeline::NewEvent(core::Time{}, {}, base_, pipeline::EventFields(), std::string(200, 'x'));
  }
  core::Error Close() override {
    closed_.store(true);
    return {};
  }

 private:
  // Atomic because Close is called from the benchmark's closing threads while the pipeline may be
  // in Next.
  std::atomic<bool> closed_{false};
  std::shared_ptr<const pipeline::EventFields> base_ = std::make_shared<pipeline::EventFields>();
};

// Notes when its pipeline first reads, then has nothing.
class FirstReadInput final : public pipeline::Input {
 public:
  explicit FirstReadInput(std::promise<std::chrono::steady_clock::time_point> read)
      : read_(std::move(read)) {}
  core::Result<std::shared_ptr<const pipeline::PipelineConfiguration>> Initialize(
      const pipeline::Context&) override {
    return std::make_shared<const pipeline::PipelineConfiguration>(
        pipeline::PipelineConfiguration{.Polling = 1s});
  }
  std::string_view Name() const override { return "first-read"; }
  core::Result<pipeline::EventPtr> Next(const pipeline::Context&) override {
    // A promise takes a value only once and throws on a second, so told_ guards the polls that
    // follow. told_ is a plain bool: Next must not run on two threads at once.
    if (!told_) read_.set_value(std::chrono::steady_clock::now());
    told_ = true;
    return core::Error::NoData();
  }

 private:
  std::promise<std::chrono::steady_clock::time_point> read_;
  bool told_ = false;
};

// How long a new pipeline waits for its first read while B busy pipelines feed an output that takes 200
// events every 500 ms (a collector answering each post in half a second): the wait a new container's log
// has before it is opened, were it opened at the first read. Twenty pipelines are started 100 ms apart
// once the output has been full for two seconds; the median and the longest wait are reported.
void BM_FirstReadBehindBackPressure(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Kept under its own type, since Release is not part of the Output interface and is needed at
    // the end.
    auto output = std::make_shared<SlowOutput>(200, 500ms);
    auto builder = pipeline::NewPipelineBuilder("pressed").SetOutputBuilder(
        std::make_shared<SharedOutputBuilder>(output));
    std::vector<std::unique_ptr<pipeline::Pipeline>> pipelines;
    for (int i = 0; i < busy; i++)
      pipelines.push_back(std::move(*builder.SetInput(std::make_shared<EndlessInput>()).Build()));
    std::this_thread::sleep_for(2s);
    std::vector<double> waits;
    std::vector<
        std::pair<std::chrono::steady_clock::time_point, std::future<std::chrono::steady_clock::time_point>>>
        probes;
    for (int i = 0; i < 20; i++) {
      std::promise<std::chrono::steady_clock::time_point> read;
      // The future has to be taken before the promise is moved into the input. The start time is
      // noted before Build, so the wait includes building the pipeline.
      probes.emplace_back(std::chrono::steady_clock::now(), read.get_future());
      pipelines.push_back(
          std::move(*builder.SetInput(std::make_shared<FirstReadInput>(std::move(read))).Build()));
      std::this_thread::sleep_for(100ms);
    }
    // Collecting the answers late does not distort them: each input noted its own time, and the
    // future only carries it here.
    for (auto& [started, read] : probes) {
      if (read.wait_for(300s) != std::future_status::ready) {
        state.SkipWithError("a pipeline never read");
        break;
      }
      waits.push_back(std::chrono::duration<double, std::milli>(read.get() - started).count());
    }
    // Has to come before the closing: pipelines held up in Publish by the full queue would
    // otherwise have to wait for the slow consumer to make room.
    output->Release();
    std::vector<std::thread> closers;
    for (int t = 0; t < 8; t++) {
      closers.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < pipelines.size(); i += 8) (void)pipelines[i]->Close();
      });
    }
    for (auto& c : closers) c.join();
    if (waits.empty()) return;
    std::sort(waits.begin(), waits.end());
    // With all twenty waits in hand this is index 10, the eleventh shortest, so the upper of the
    // two middle values.
    state.counters["first_read_median_ms"] = waits[waits.size() / 2];
    state.counters["first_read_max_ms"] = waits.back();
  }
}
BENCHMARK(BM_FirstReadBehindBackPressure)
    ->ArgName("busy")
    ->Arg(8)
    ->Arg(64)
    ->Arg(512)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
