// The pipes on the per-line road of container logs: the two line parsers, the joins, the regular
// expression processors and the shared throughput budget, on lines of about 200 bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "core/regexp.h"
#include "core/timelayout.h"
#include "pipeline/pipes/crio_parser/crio_parser.h"
#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"
#include "pipeline/pipes/extract_fields/extract_fields.h"
#include "pipeline/pipes/hashing/hashing.h"
#include "pipeline/pipes/join/join.h"
#include "pipeline/pipes/override/override.h"
#include "pipeline/pipes/partial/partial.h"
#include "pipeline/pipes/replace/replace.h"
#include "pipeline/pipes/sampling/sampling.h"
#include "pipeline/pipes/thruput/thruput.h"
#include "pipeline/pipes/timecorrection/timecorrection.h"
#include "pipeline/time_extract.h"
#include "pipeline/trim.h"

namespace {

using namespace fernwick;
using namespace std::chrono_literals;

// The text of a typical application line, 140 bytes with its line break.
const std::string kText =
    "2023-11-14T22:13:20.123Z INFO  [http-nio-8080-exec-7] c.e.shop.CheckoutController - order 88412 paid by "
    "alice@example.com in 182 ms\n";

// 200 bytes as Docker's json-file driver writes it.
const std::string kDockerLine = R"({"log":")" + std::string(kText.substr(0, kText.size() - 1)) +
                                R"(\n","stream":"stdout","time":"2023-11-14T22:13:20.123456789Z"})" + "\n";
// 200 bytes as CRI runtimes write it.
const std::string kCriLine = "2023-11-14T22:13:20.123456789+00:00 stdout F " + kText + std::string(15, ' ');

core::Regexp Must(const char* pattern) { return core::Regexp::Compile(pattern).value(); }

// Runs `processor` over a fresh copy of `line` each time; resetting the event is part of the cost, as a
// new event's is.
void RunProcessor(benchmark::State& state, pipeline::PipeProcessor& processor, const std::string& line) {
  pipeline::EventPtr e =
      pipeline::NewEvent(core::Time{}, {}, nullptr, pipeline::EventFields(), pipeline::MessageBytes(line));
  e->Message.mutable_string().reserve(line.size() + 64);
  for (auto _ : state) {
    e->Message.mutable_string().assign(line);
    e->Fields.V.clear();
    processor.Process(*e);
    benchmark::DoNotOptimize(e->Message.view().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_DockerJsonLine(benchmark::State& state) {
  auto p = pipeline::pipes::docker_json_parser::NewJSONParserProcessor();
  state.counters["line_bytes"] = static_cast<double>(kDockerLine.size());
  RunProcessor(state, *p, kDockerLine);
}
BENCHMARK(BM_DockerJsonLine);

void BM_DockerJsonLineWithAttrs(benchmark::State& state) {
  auto p = pipeline::pipes::docker_json_parser::NewJSONParserProcessor();
  const std::string line = R"({"log":"short line\n","stream":"stderr","attrs":{"tag":"web","env":"prod"},)"
                           R"("time":"2023-11-14T22:13:20.123456789Z"})";
  RunProcessor(state, *p, line);
}
BENCHMARK(BM_DockerJsonLineWithAttrs);

void BM_CriLine(benchmark::State& state) {
  auto p = pipeline::pipes::crio_parser::NewCRIOProcessor();
  state.counters["line_bytes"] = static_cast<double>(kCriLine.size());
  RunProcessor(state, *p, kCriLine);
}
BENCHMARK(BM_CriLine);

void BM_TimeExtractRFC3339(benchmark::State& state) {
  auto p = pipeline::NewTimeExtractProcessor("ts", std::string(core::kRFC3339Nano), core::Zone::UTC(), false,
                                             false);
  pipeline::EventPtr e = pipeline::NewEvent(core::Time{}, {}, nullptr, pipeline::EventFields(), kText);
  for (auto _ : state) {
    e->Fields.V.insert_or_assign("ts", pipeline::FieldValue("2023-11-14T22:13:20.123456789Z"));
    p->Process(*e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimeExtractRFC3339);

// The processors that run a regular expression over every message.
void BM_RegexpProcessor(benchmark::State& state, std::shared_ptr<pipeline::PipeProcessor> (*make)()) {
  RunProcessor(state, *make(), kText);
}
BENCHMARK_CAPTURE(BM_RegexpProcessor, ExtractFields, [] {
  return pipeline::pipes::extract_fields::NewProcessor(
      Must(R"(^(?P<time>\S+) (?P<level>[A-Z]+) +\[(?P<thread>[^\]]+)\] (?P<logger>\S+) - )"));
});
// The terminal escape sequences that container logs strip: most lines hold none.
BENCHMARK_CAPTURE(BM_RegexpProcessor, ReplaceNoMatch, [] {
  return pipeline::pipes::replace::NewPipeProcessor(Must(R"(\x1b\[[0-9;]*[a-zA-Z])"), "");
});
BENCHMARK_CAPTURE(BM_RegexpProcessor, ReplaceWithGroups, [] {
  return pipeline::pipes::replace::NewPipeProcessor(Must(R"((\w+)@(\w+)\.com)"), "$1@***");
});
BENCHMARK_CAPTURE(BM_RegexpProcessor, HashingSha256,
                  [] { return pipeline::pipes::hashing::NewPipeProcessor(Must(R"(\w+@[\w.]+)"), "sha256"); });
BENCHMARK_CAPTURE(BM_RegexpProcessor, HashingFnv1a,
                  [] { return pipeline::pipes::hashing::NewPipeProcessor(Must(R"(\w+@[\w.]+)"), "fnv-1a"); });
BENCHMARK_CAPTURE(BM_RegexpProcessor, Override, [] {
  using pipeline::pipes::override::Pattern;
  return pipeline::pipes::override::NewPipeProcessor({
      Pattern{.Match = Must("ERROR|FATAL"), .Index = "errors"},
      Pattern{.Match = Must("CheckoutController"), .Source = "checkout"},
  });
});

// Hands out the one event again and again; the caller gives it back after each call.
class Recycled : public pipeline::Source {
 public:
  explicit Recycled(pipeline::EventPtr& e) : e_(e) {}
  core::Result<pipeline::EventPtr> Next(const pipeline::Context&) override { return std::move(e_); }

 private:
  pipeline::EventPtr& e_;
};

// Hands out lines without end; `every`th line starts an event.
class Lines : public pipeline::Source {
 public:
  Lines(std::string start, std::string continuation, int every)
      : start_(std::move(start)), continuation_(std::move(continuation)), every_(every) {}
  core::Result<pipeline::EventPtr> Next(const pipeline::Context&) override {
    const std::string& text = (n_++ % every_ == 0) ? start_ : continuation_;
    return pipeline::NewEvent(core::Time{}, {}, nullptr, pipeline::EventFields(),
                              pipeline::MessageBytes(text));
  }

 private:
  std::string start_, continuation_;
  int every_;
  int64_t n_ = 0;
};

// A Java stack trace: one line that starts the event and five indented ones.
void BM_JoinMultiLine(benchmark::State& state) {
  auto pipe = pipeline::pipes::join::NewPipe(Must(R"(^\d{4}-\d{2}-\d{2})"), 1h, 1h, 1 << 20);
  Lines source(kText, "\tat com.example.shop.CheckoutController.pay(CheckoutController.java:182)\n", 6);
  for (auto _ : state) benchmark::DoNotOptimize(pipe->Next(pipeline::BackgroundCtx(), source).ok());
  state.SetItemsProcessed(state.iterations());
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 6), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JoinMultiLine);

// A 40 KB line that the runtime cut into 16 KB pieces.
void BM_PartialJoin(benchmark::State& state) {
  auto pipe = pipeline::pipes::partial::NewPipe(1h, 1h, 1 << 20);
  class Pieces : public pipeline::Source {
   public:
    core::Result<pipeline::EventPtr> Next(const pipeline::Context&) override {
      const int i = n_++ % 3;
      std::string text(i == 2 ? 8 * 1024 : 16 * 1024, 'x');
      if (i == 2) text += '\n';
      return pipeline::NewEvent(core::Time{}, {}, nullptr, pipeline::EventFields(),
                                pipeline::MessageBytes(std::move(text)));
    }
    int n_ = 0;
  } source;
  for (auto _ : state) benchmark::DoNotOptimize(pipe->Next(pipeline::BackgroundCtx(), source).ok());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 40 * 1024);
}
BENCHMARK(BM_PartialJoin);

// The road of one Docker line through the pipes every container log pipeline has: parser, partial join,
// trim, and the global time window and throughput budget.
void BM_ContainerLogRoad(benchmark::State& state) {
  class DockerLines : public pipeline::Source {
   public:
    core::Result<pipeline::EventPtr> Next(const pipeline::Context&) override {
      return pipeline::NewEvent(core::Time{}, {}, nullptr, pipeline::EventFields(),
                                pipeline::MessageBytes(kDockerLine));
    }
  } input;
  struct Stage : pipeline::Source {
    Stage(std::shared_ptr<pipeline::Pipe> p, pipeline::Source& from) : pipe(std::move(p)), prev(from) {}
    core::Result<pipeline::EventPtr> Next(const pipeline::Context& ctx) override {
      return pipe->Next(ctx, prev);
    }
    std::shared_ptr<pipeline::Pipe> pipe;
    pipeline::Source& prev;
  };
  Stage parse(pipeline::pipes::docker_json_parser::NewJSONParserPipe(), input);
  Stage partial(pipeline::pipes::partial::NewPipe(1h, 1h, 1 << 20), parse);
  Stage trim(pipeline::NewTrimPipe(false, true, "\r\n"), partial);
  Stage window(pipeline::pipes::timecorrection::NewPipeBuilder("global", 24h * 365 * 100, 24h * 365 * 100)
                   ->Build()
                   .value(),
               trim);
  Stage budget(pipeline::pipes::thruput::NewPipeBuilder("global", int64_t{1} << 50)->Build().value(), window);
  for (auto _ : state) benchmark::DoNotOptimize(budget.Next(pipeline::BackgroundCtx()).ok());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainerLogRoad);

// One budget shared by the pipelines of many threads; never spent, so every call counts its bytes.
void BM_ThruputShared(benchmark::State& state) {
  static std::shared_ptr<pipeline::PipeBuilder> budget =
      pipeline::pipes::thruput::NewPipeBuilder("global", int64_t{1} << 60);
  auto pipe = budget->Build().value();
  pipeline::EventPtr e = pipeline::NewEvent(core::Time{}, {}, nullptr, pipeline::EventFields(), kText);
  Recycled one(e);
  for (auto _ : state) {
    auto r = pipe->Next(pipeline::BackgroundCtx(), one);
    e = std::move(*r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThruputShared)->Threads(1)->Threads(8)->UseRealTime();

// Half the orders are kept; the others are acknowledged and dropped inside the pipe.
void BM_SamplingByKey(benchmark::State& state) {
  auto pipe = pipeline::pipes::sampling::NewPipe(50, Must(R"(order (?P<key>\d+))")).value();
  class Orders : public pipeline::Source {
   public:
    core::Result<pipeline::EventPtr> Next(const pipeline::Context&) override {
      return pipeline::NewEvent(core::Time{}, {}, nullptr, pipeline::EventFields(),
                                pipeline::MessageBytes("order " + std::to_string(n_++) + " paid\n"));
    }
    int64_t n_ = 0;
  } orders;
  for (auto _ : state) benchmark::DoNotOptimize(pipe->Next(pipeline::BackgroundCtx(), orders).ok());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SamplingByKey);

}  // namespace
