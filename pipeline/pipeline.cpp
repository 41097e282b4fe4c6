#include "pipeline/pipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>

#include "core/contract/contract.h"
#include "core/duration.h"
#include "core/log/log.h"
#include "core/log/recurring.h"
#include "core/metrics/metrics.h"
#include "core/mutex.h"
#include "core/task.h"
#include "core/worker_pool.h"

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

// What a pipeline reads in one turn on the pool before the pipelines queued behind it get theirs: 256 reads,
// or a megabyte of messages. Counting reads alone, a file of megabyte lines (a sparse file's runs of zero
// bytes) would hold a thread for 256 MiB, each pushed into an output that takes them slowly, while the
// files beside it wait for their turn.
struct TurnBudget {
  int reads = 256;
  size_t bytes = 1 << 20;

  void Read() { reads--; }
  void Took(size_t message) { bytes -= std::min(bytes, message); }
  bool left() const { return reads > 0 && bytes > 0; }
};
// The most events a pipeline holds to hand them over to its output together.
constexpr size_t kGathered = 64;

std::vector<EventPtr>& GatheredOnThisThread() {
  thread_local std::vector<EventPtr> gathered = [] {
    std::vector<EventPtr> v;
    v.reserve(kGathered);
    return v;
  }();
  return gathered;
}

size_t ThreadsFor(int wanted) {
  if (wanted > 0) return static_cast<size_t>(wanted);
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

struct PoolHolder {
  core::Mutex mu;
  int wanted FW_GUARDED_BY(mu) = 0;
  core::WorkerPool* pool FW_GUARDED_BY(mu) = nullptr;
};

// Made on first use and never destroyed: pipelines may still be closed while the process ends.
PoolHolder& Holder() {
  static PoolHolder* holder = new PoolHolder;
  return *holder;
}

core::WorkerPool& Pool() {
  PoolHolder& h = Holder();
  core::MutexLock lock(h.mu);
  if (h.pool == nullptr) h.pool = new core::WorkerPool("pipelines", ThreadsFor(h.wanted));
  return *h.pool;
}

class RunningPipeline final : public Pipeline,
                              private core::WorkerPool::Job,
                              private core::Alarm,
                              private InputWaker::Listener {
 public:
  explicit RunningPipeline(PipelineParts parts)
      : parts_(std::move(parts)),
        log_(core::log::WithPrefix(parts_.name + " - ")),
        clock_(*parts_.clock),
        blocking_(parts_.conf->Blocking),
        pipes_pass_empty_reads_on_(std::all_of(parts_.pipes.begin(), parts_.pipes.end(), [](const auto& pipe) {
          return pipe->OnlyPassesEmptyReadsOn();
        })),
        pool_(Pool()),
        gathers_(!blocking_ && pipes_pass_empty_reads_on_) {
    sources_.push_back(std::make_unique<InputSource>(*parts_.input));
    for (const auto& pipe : parts_.pipes)
      sources_.push_back(std::make_unique<PipeSource>(*sources_.back(), *pipe));
  }

  ~RunningPipeline() override {
    // A destructor has no one to tell; owners that care close first.
    if (closing_flag_.load(std::memory_order_acquire) == kRunning) (void)RequestClose(/*drain=*/false);
    EndClose();  // the close requested here, or one requested before and not awaited
    task_.Join();
  }

  void Start();

  core::Error RequestClose(bool drain) override {
    if (drain) {
      log_.Debug().Printf("received drain and close event");
    } else {
      log_.Debug().Printf("received close event");
    }
    return BeginClose(drain ? kDraining : kClosing);
  }

  void AwaitClosed() override { EndClose(); }

 private:
  // Where the pipeline is. Running: a turn reads (on the pool or on its own thread). Sleeping: on the pool,
  // waiting for its alarm, its waker or a close. Ended: the loop is over and the output flushed.
  enum class Phase { kQueued, kRunning, kSleeping, kEnded };
  // Why a turn starts.
  enum class Resume { kStart, kYield, kTimer, kWake, kSignal };
  struct Outcome {
    enum Kind { kSleep, kYield, kEnded } kind;
    core::Duration sleep{};
  };

  // Signals the loop to close; without draining, closes the input and the pipes too.
  core::Error BeginClose(ClosingFlag flag);
  // Waits for the loop to end, then closes what is left; after a BeginClose that succeeded, and only the
  // first call does anything.
  void EndClose();

  // Reads and publishes until the loop must sleep (and for how long), has spent its budget, or ends (the
  // output flushed).
  Outcome Turn(TurnBudget& budget);
  // What a turn does first, by why it starts.
  void Resumed(Resume how);
  // The end of the loop: no alarm, no waker, and whoever waits in Close may go on.
  void Finish();

  void Run() override;   // one turn on the pool
  void Ring() override;  // the sleep on the pool is over
  // Whether the read that ends the sleep would find nothing, as the input said through its waker; the loop's
  // state is the sleeping loop's, under mu_.
  bool Settled() const FW_REQUIRES(mu_);
  // Puts the sleep that begins at sleep_until_ off to the poll after the longest wait, counting the polls
  // before it as the empty reads they would be.
  void SkipSettledPolls() FW_REQUIRES(mu_);
  // From a poll at `at` that found nothing after waiting `wait`: the next poll and its wait, doubled.
  void NextPoll(core::Duration& at, core::Duration& wait) const;
  void Wake() override;       // the input's waker rang
  void Unsettled() override;  // ... or was unsettled: the skipped polls read again
  void RunOwnThread();
  // Hands the close signal to the loop, which takes it at its next sleep.
  void Signal();
  // A ring or a close signal: the loop sees it when it next sleeps; one sleeping on the pool is queued.
  void Rouse(bool close);
  void AwaitEnd();

  void CloseInputAndPipes();
  // A read that did not fail, after some that did.
  void ReadsAgain();
  // Hands the events held back to the output.
  void PublishGathered(const Context& ctx, std::vector<EventPtr>& gathered);

  PipelineParts parts_;
  core::log::Logger log_;
  core::Clock& clock_;
  const bool blocking_;
  const bool pipes_pass_empty_reads_on_;
  core::WorkerPool& pool_;
  // Events are held back while the input hands out the next one from memory: a thread that hands the
  // output one event at a time takes the output's lock once for each, against every other thread of the
  // pool. Whatever a read may do (the position saved at the end of a file, a read that waits) comes after
  // the events before it are published. Not with pipes that may hold events. The events held are
  // published before the turn ends, so one vector per thread serves every pipeline (thousands of idle
  // pipelines hold none).
  const bool gathers_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::atomic<int> closing_flag_{kRunning};
  std::atomic<bool> close_ended_{false};  // EndClose ran

  // The loop's state, touched by the turn that runs (one at a time) only.
  core::Duration half_{}, max_{}, wait_{}, last_wake_{};
  bool periodic_ = false;
  bool closing_ = false;
  bool draining_ = false;
  core::log::Recurring failures_{clock_};  // the input's errors since it last read

  core::Mutex mu_;
  std::condition_variable cv_;  // the phase became Ended; on its own thread, also a signal or a ring
  Phase phase_ FW_GUARDED_BY(mu_) = Phase::kQueued;
  Resume resume_ FW_GUARDED_BY(mu_) = Resume::kStart;
  bool signal_ FW_GUARDED_BY(mu_) = false;  // a close signal the loop has not taken yet
  bool woken_ FW_GUARDED_BY(mu_) = false;   // the waker rang since the current turn started
  core::Duration sleep_until_ FW_GUARDED_BY(mu_){};
  // The sleep skips the polls of a settled input: the first of them, and the wait it ended.
  bool skipping_ FW_GUARDED_BY(mu_) = false;
  core::Duration skipped_at_ FW_GUARDED_BY(mu_){}, skipped_wait_ FW_GUARDED_BY(mu_){};

  core::Task task_;  // a blocking input's own thread; declared last: joined before anything it uses goes away
};

void RunningPipeline::Start() {
  const auto streaming = parts_.conf->Streaming;
  core::contract::True(streaming == StreamingType::continuous || streaming == StreamingType::periodic);
  log_.Debug().Printf("running");
  core::Duration polling = parts_.conf->Polling;
  if (polling == core::Duration::zero()) {
    log_.Warn().Printf("polling is not set for pipeline, using 1 second as default");
    polling = 1s;
  }
  max_ = parts_.conf->MaxPolling == core::Duration::zero() ? polling : parts_.conf->MaxPolling;
  half_ = polling / 2;
  wait_ = half_;
  last_wake_ = clock_.Monotonic();
  periodic_ = streaming == StreamingType::periodic;
  if (parts_.conf->Waker) parts_.conf->Waker->Listen(this);
  if (blocking_) {
    task_ = core::Task(parts_.name, [this] { RunOwnThread(); });
  } else {
    pool_.Submit(*this);
  }
}

RunningPipeline::Outcome RunningPipeline::Turn(TurnBudget& budget) {
  Source& source = *sources_.back();
  Output& output = *parts_.output;
  std::vector<EventPtr>& gathered = GatheredOnThisThread();
  for (;;) {
    const Context ctx{output.Name(), closing_, draining_};
    core::Result<EventPtr> next = source.Next(ctx);
    budget.Read();
    core::Error err;
    if (next.ok()) {
      if (failures_.active()) [[unlikely]]
        ReadsAgain();
      if (log_.TraceEnabled()) log_.Trace().Printf("{}", (*next)->Message.view());
      wait_ = half_;
      budget.Took((*next)->Message.size());
      const bool more = !periodic_ && budget.left();
      if (gathers_ && more && gathered.size() + 1 < kGathered && parts_.input->NextIsBuffered()) {
        gathered.push_back(std::move(*next));
        continue;
      }
      if (gathered.empty()) {
        output.Publish(ctx, std::move(*next));
      } else {
        gathered.push_back(std::move(*next));
        PublishGathered(ctx, gathered);
      }
      if (more) continue;
      if (!periodic_) return {Outcome::kYield};
    } else {
      PublishGathered(ctx, gathered);  // the input said otherwise, but nothing held is lost
      err = next.error();
      if (err.Is(core::ErrorKind::kExhausted)) break;
    }

    if (wait_ < max_) wait_ *= 2;
    if (wait_ > max_) wait_ = max_;
    if (!err.ok() && !err.Is(core::ErrorKind::kNoData) && !err.Is(core::ErrorKind::kWaiting)) {
      // An input that fails at every poll (a target that refuses each scrape) is told once per cause.
      failures_.Occurred(err, log_.Error(), log_, [&](const core::log::L& level, std::string_view more) {
        level.Printf("failed to get next event in pipeline. {}{}", err, more);
      });
    } else if (failures_.active()) {
      ReadsAgain();
    }
    if (closing_ && !err.Is(core::ErrorKind::kWaiting)) break;

    core::Duration sleep = wait_ - (clock_.Monotonic() - last_wake_);
    if (sleep < 1ms) sleep = 1ms;
    if (log_.TraceEnabled()) log_.Trace().Printf("sleeping for {}", core::FormatDuration(sleep));
    return {Outcome::kSleep, sleep};
  }
  output.Flush(true);
  return {Outcome::kEnded};
}

void RunningPipeline::ReadsAgain() {
  failures_.Cleared(
      [&](std::string_view more) { log_.Info().Printf("the input reads again after failing{}", more); });
}

void RunningPipeline::PublishGathered(const Context& ctx, std::vector<EventPtr>& gathered) {
  if (gathered.empty()) return;
  parts_.output->PublishAll(ctx, gathered);
  gathered.clear();
}

void RunningPipeline::Resumed(Resume how) {
  switch (how) {
    case Resume::kStart:
    case Resume::kYield:
      return;
    case Resume::kTimer:
    case Resume::kWake:
      last_wake_ = clock_.Monotonic();
      return;
    case Resume::kSignal:
      if (closing_flag_.load(std::memory_order_acquire) >= kDraining) {
        log_.Debug().Printf("closing with draining");
        draining_ = true;
      } else {
        log_.Debug().Printf("closing without draining");
      }
      closing_ = true;
      return;
  }
}

void RunningPipeline::Run() {
  Resume how;
  {
    core::MutexLock lock(mu_);
    phase_ = Phase::kRunning;
    woken_ = false;
    skipping_ = false;
    how = resume_;
    // A close signal that came with the end of a sleep wins, as it does on a thread of its own.
    if (signal_ && how != Resume::kStart && how != Resume::kYield) {
      signal_ = false;
      how = Resume::kSignal;
    }
  }
  // Woken before its alarm rang: the alarm is not wanted any more.
  if (how == Resume::kWake || how == Resume::kSignal) clock_.Cancel(*this);
  TurnBudget budget;
  for (;;) {
    Resumed(how);
    const Outcome out = Turn(budget);
    if (out.kind == Outcome::kEnded) {
      Finish();
      return;
    }
    // Read ahead while other pipelines take their turns, the input's buffer would be cold by its next one.
    if (out.kind == Outcome::kYield && pool_.queued() > 0) parts_.input->Yielding();
    {
      core::MutexLock lock(mu_);
      // A close signal is taken at the end of a turn as at a sleep: a file that never runs dry (a sparse
      // file of a hundred gigabytes) would otherwise be read to its end before the pipeline closes.
      if (signal_) {
        signal_ = false;
        how = Resume::kSignal;
      } else if (out.kind == Outcome::kYield) {
        how = Resume::kYield;
      } else if (woken_) {
        woken_ = false;
        how = Resume::kWake;
      } else {
        sleep_until_ = clock_.Monotonic() + out.sleep;
        if (Settled()) SkipSettledPolls();
        phase_ = Phase::kSleeping;
        clock_.Arm(*this, sleep_until_);
        return;
      }
      // A sleep cut short by a signal or a ring goes on at once, unless the turn has read its share.
      if (out.kind == Outcome::kSleep && budget.left()) continue;
      phase_ = Phase::kQueued;
      resume_ = how;
    }
    pool_.Submit(*this);
    return;
  }
}

void RunningPipeline::Ring() {
  {
    core::MutexLock lock(mu_);
    // A ring of an earlier sleep that was cut short comes before the current sleep is over.
    if (phase_ != Phase::kSleeping || clock_.Monotonic() < sleep_until_) return;
    phase_ = Phase::kQueued;
    resume_ = Resume::kTimer;
  }
  pool_.Submit(*this);
}

bool RunningPipeline::Settled() const {
  // A pipe may act on an empty read of its own (a held event let go after a while): with such a pipe the
  // pipeline reads. The poll after the longest wait always reads, in case a change went untold after all.
  const InputWaker* waker = parts_.conf->Waker.get();
  return waker != nullptr && pipes_pass_empty_reads_on_ && !periodic_ && !closing_ && wait_ < max_ &&
         waker->Settled();
}

void RunningPipeline::SkipSettledPolls() {
  // Each poll that would find nothing doubles the wait; the one after the longest wait reads.
  skipping_ = true;
  skipped_at_ = sleep_until_;
  skipped_wait_ = wait_;
  while (wait_ < max_) NextPoll(sleep_until_, wait_);
}

void RunningPipeline::NextPoll(core::Duration& at, core::Duration& wait) const {
  wait = std::min(wait * 2, max_);
  at += std::max<core::Duration>(wait, 1ms);
}

void RunningPipeline::Unsettled() {
  core::MutexLock lock(mu_);
  if (phase_ != Phase::kSleeping || !skipping_) return;
  skipping_ = false;
  // The polls skipped so far still count as empty reads; the next one reads.
  const core::Duration now = clock_.Monotonic();
  core::Duration at = skipped_at_, wait = skipped_wait_;
  while (at < now && wait < max_) NextPoll(at, wait);
  wait_ = wait;
  sleep_until_ = at;
  clock_.Arm(*this, sleep_until_);
}

void RunningPipeline::Wake() { Rouse(/*close=*/false); }

void RunningPipeline::Signal() { Rouse(/*close=*/true); }

void RunningPipeline::Rouse(bool close) {
  {
    core::MutexLock lock(mu_);
    (close ? signal_ : woken_) = true;
    if (blocking_) {
      cv_.notify_all();
      return;
    }
    if (phase_ != Phase::kSleeping) return;  // seen at the next sleep
    phase_ = Phase::kQueued;
    resume_ = close ? Resume::kSignal : Resume::kWake;
  }
  pool_.Submit(*this);
}

void RunningPipeline::RunOwnThread() {
  {
    core::MutexLock lock(mu_);
    phase_ = Phase::kRunning;
  }
  Resume how = Resume::kStart;
  for (;;) {
    Resumed(how);
    TurnBudget budget;
    const Outcome out = Turn(budget);
    if (out.kind == Outcome::kEnded) break;
    core::MutexLock lock(mu_);
    if (out.kind == Outcome::kYield) {
      how = std::exchange(signal_, false) ? Resume::kSignal : Resume::kYield;
      continue;
    }
    const bool cut = clock_.WaitUntil(lock.unique(), cv_, clock_.Now() + out.sleep,
                                      [this]() FW_NO_THREAD_SAFETY_ANALYSIS { return signal_ || woken_; });
    how = Resume::kTimer;
    if (cut && signal_) {
      how = Resume::kSignal;
    } else if (cut) {
      how = Resume::kWake;
    }
    signal_ = false;
    woken_ = false;
  }
  Finish();
}

void RunningPipeline::Finish() {
  if (parts_.conf->Waker) parts_.conf->Waker->Listen(nullptr);
  if (!blocking_) clock_.Cancel(*this);
  core::MutexLock lock(mu_);
  phase_ = Phase::kEnded;
  cv_.notify_all();
}

void RunningPipeline::AwaitEnd() {
  {
    // A pool thread that closes a pipeline of the pool lets another thread run in its place meanwhile.
    core::WorkerPool::Blocked blocked(pool_);
    core::MutexLock lock(mu_);
    cv_.wait(lock.unique(), [this]() FW_NO_THREAD_SAFETY_ANALYSIS { return phase_ == Phase::kEnded; });
  }
  task_.Join();
}

core::Error RunningPipeline::BeginClose(ClosingFlag flag) {
  int expected = kRunning;
  if (!closing_flag_.compare_exchange_strong(expected, flag, std::memory_order_acq_rel)) {
    return core::Error("already closed", core::ErrorKind::kClosed);
  }
  const bool draining = flag == kDraining;
  log_.Debug().Printf("sending closing signal");
  Signal();
  log_.Debug().Printf("closing pipeline, draining = {}", draining);
  if (!draining) {
    // Concurrently with the loop's last reads: inputs and pipes only signal in Close (see pipe.h).
    log_.Debug().Printf("closing input and pipes in background (no draining)");
    CloseInputAndPipes();
  }
  return {};
}

void RunningPipeline::EndClose() {
  if (close_ended_.exchange(true, std::memory_order_acq_rel)) return;
  log_.Debug().Printf("waiting for closed inputs and pipes");
  AwaitEnd();
  log_.Debug().Printf("done waiting for closed inputs and pipes");
  if (closing_flag_.load(std::memory_order_acquire) == kDraining) CloseInputAndPipes();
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

void SetPipelineThreads(int threads) {
  PoolHolder& h = Holder();
  core::MutexLock lock(h.mu);
  h.wanted = threads;
  if (h.pool != nullptr) h.pool->Resize(ThreadsFor(threads));
}

size_t PipelineThreads() { return Pool().threads(); }

}  // namespace fernwick::pipeline
