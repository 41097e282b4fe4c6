#include "pipeline/pipeline.h"

#include <atomic>
#include <condition_variable>

#include "core/contract/contract.h"
#include "core/duration.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/mutex.h"
#include "core/task.h"

namespace fernwick::pipeline {
namespace {

using namespace std::chrono_literals;

std::atomic<int64_t> running_pipelines{0};

void RecordRunning(int64_t delta) {
  static core::metrics::Rate* rate = core::metrics::GetRate("pipelines_num");
  rate->Value(running_pipelines.fetch_add(delta, std::memory_order_relaxed) + delta);
}

class InputSource final : public Source {
 public:
  explicit InputSource(Input& input) : input_(input) {}
  core::Result<EventPtr> Next(const Context& ctx) override { return input_.Next(ctx); }

 private:
  Input& input_;
};

// What the stages after a pipe see: the pipe reading from the stage before it.
class PipeSource final : public Source {
 public:
  PipeSource(Source& prev, Pipe& pipe) : prev_(prev), pipe_(pipe) {}
  core::Result<EventPtr> Next(const Context& ctx) override { return pipe_.Next(ctx, prev_); }

 private:
  Source& prev_;
  Pipe& pipe_;
};

enum ClosingFlag : int { kRunning = 0, kClosing = 1, kDraining = 2 };

class RunningPipeline final : public Pipeline {
 public:
  explicit RunningPipeline(PipelineParts parts)
      : parts_(std::move(parts)), log_(core::log::WithPrefix(parts_.name + " - ")), clock_(*parts_.clock) {
    sources_.push_back(std::make_unique<InputSource>(*parts_.input));
    for (const auto& pipe : parts_.pipes)
      sources_.push_back(std::make_unique<PipeSource>(*sources_.back(), *pipe));
  }

  ~RunningPipeline() override {
    // A destructor has no one to tell; owners that care close first.
    if (closing_flag_.load(std::memory_order_acquire) == kRunning) (void)Close();
    task_.Join();
  }

  void Start() {
    const auto streaming = parts_.conf->Streaming;
    core::contract::True(streaming == StreamingType::continuous || streaming == StreamingType::periodic);
    task_ = core::Task(parts_.name, [this] { Run(); });
  }

  core::Error Close() override {
    log_.Debug().Printf("received close event");
    return Request(kClosing);
  }

  core::Error DrainAndClose() override {
    log_.Debug().Printf("received drain and close event");
    return Request(kDraining);
  }

 private:
  core::Error Request(ClosingFlag flag) {
    int expected = kRunning;
    if (!closing_flag_.compare_exchange_strong(expected, flag, std::memory_order_acq_rel)) {
      return core::Error("already closed", core::ErrorKind::kClosed);
    }
    CloseWith(flag == kDraining);
    return {};
  }

  void Run();
  // Sleeps for `d` unless the close signal comes first; returns whether it did (and takes it).
  bool SleepOrSignal(core::Duration d);
  void CloseWith(bool draining);
  void CloseInputAndPipes();

  PipelineParts parts_;
  core::log::Logger log_;
  core::Clock& clock_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::atomic<int> closing_flag_{kRunning};

  core::Mutex mu_;
  std::condition_variable cv_;
  bool close_signal_ FW_GUARDED_BY(mu_) = false;

  core::Task task_;  // declared last: joined before anything it uses goes away
};

void RunningPipeline::Run() {
  log_.Debug().Printf("running");
  core::Duration polling = parts_.conf->Polling;
  if (polling == core::Duration::zero()) {
    log_.Warn().Printf("polling is not set for pipeline, using 1 second as default");
    polling = 1s;
  }
  const core::Duration max =
      parts_.conf->MaxPolling == core::Duration::zero() ? polling : parts_.conf->MaxPolling;
  const core::Duration half = polling / 2;
  const bool periodic = parts_.conf->Streaming == StreamingType::periodic;
  core::Duration wait = half;
  core::Duration last_wake = clock_.Monotonic();
  bool closing = false;
  bool draining = false;
  Source& source = *sources_.back();
  Output& output = *parts_.output;

  for (;;) {
    const Context ctx{output.Name(), closing, draining};
    core::Result<EventPtr> next = source.Next(ctx);
    core::Error err;
    if (next.ok()) {
      if (log_.TraceEnabled()) log_.Trace().Printf("{}", (*next)->Message.view());
      output.Publish(ctx, std::move(*next));
      wait = half;
      if (!periodic) continue;
    } else {
      err = next.error();
      if (err.Is(core::ErrorKind::kExhausted)) break;
    }

    if (wait < max) wait *= 2;
    if (wait > max) wait = max;
    if (!err.ok() && !err.Is(core::ErrorKind::kNoData) && !err.Is(core::ErrorKind::kWaiting)) {
      log_.Error().Printf("failed to get next event in pipeline. {}", err);
    }
    if (closing && !err.Is(core::ErrorKind::kWaiting)) break;

    core::Duration sleep = wait - (clock_.Monotonic() - last_wake);
    if (sleep < 1ms) sleep = 1ms;
    if (log_.TraceEnabled()) log_.Trace().Printf("sleeping for {}", core::FormatDuration(sleep));
    if (!SleepOrSignal(sleep)) {
      last_wake = clock_.Monotonic();
      continue;
    }
    if (closing_flag_.load(std::memory_order_acquire) >= kDraining) {
      log_.Debug().Printf("closing with draining");
      draining = true;
    } else {
      log_.Debug().Printf("closing without draining");
    }
    closing = true;
  }
  output.Flush(true);
}

bool RunningPipeline::SleepOrSignal(core::Duration d) {
  core::MutexLock lock(mu_);
  const bool signalled = clock_.WaitUntil(lock.unique(), cv_, clock_.Now() + d,
                                          [this]() FW_NO_THREAD_SAFETY_ANALYSIS { return close_signal_; });
  if (signalled) close_signal_ = false;
  return signalled;
}

void RunningPipeline::CloseWith(bool draining) {
  log_.Debug().Printf("sending closing signal");
  {
    core::MutexLock lock(mu_);
    close_signal_ = true;
  }
  cv_.notify_all();
  log_.Debug().Printf("closing pipeline, draining = {}", draining);
  if (!draining) {
    // Concurrently with the task's last reads: inputs and pipes only signal in Close (see pipe.h).
    log_.Debug().Printf("closing input and pipes in background (no draining)");
    CloseInputAndPipes();
  }
  log_.Debug().Printf("waiting for closed inputs and pipes");
  task_.Join();
  log_.Debug().Printf("done waiting for closed inputs and pipes");
  if (draining) CloseInputAndPipes();
  log_.Debug().Printf("closing output");
  if (core::Error err = parts_.output->Close(); !err.ok())
    log_.Debug().Printf("failed to close output. {}", err);
  RecordRunning(-1);
}

void RunningPipeline::CloseInputAndPipes() {
  if (core::Error err = parts_.input->Close(); !err.ok())
    log_.Debug().Printf("failed to close input. {}", err);
  for (const auto& pipe : parts_.pipes) {
    if (core::Error err = pipe->Close(); !err.ok()) log_.Debug().Printf("failed to close pipe. {}", err);
  }
}

}  // namespace

std::unique_ptr<Pipeline> StartPipeline(PipelineParts parts) {
  auto p = std::make_unique<RunningPipeline>(std::move(parts));
  p->Start();
  RecordRunning(+1);
  return p;
}

int64_t RunningPipelines() { return running_pipelines.load(std::memory_order_relaxed); }

}  // namespace fernwick::pipeline
