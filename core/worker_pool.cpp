#include "core/worker_pool.h"

#include <algorithm>
#include <utility>

#include "core/deferred_wakes.h"

namespace fernwick::core {
namespace {

thread_local const WorkerPool* current_pool = nullptr;

// The jobs submitted while a Round is open on the thread.
struct PendingRound {
  bool open = false;
  std::vector<std::pair<WorkerPool*, WorkerPool::Job*>> jobs;
  std::vector<WorkerPool::Job*> batch;  // the jobs of one pool, being handed over
};
thread_local PendingRound pending_round;

// A round that has gathered this many jobs hands them over and goes on gathering.
constexpr size_t kMaxRound = 256;

// How long a job waits for a busy worker before an idle one is woken for it. Long enough that workers held
// up by an output pushing back are not joined by every other worker (they would only crowd its queue),
// short next to the waits of a pipeline.
constexpr Duration kNudgeAfter = std::chrono::milliseconds(10);

}  // namespace

WorkerPool::WorkerPool(std::string name, size_t threads, size_t stack_size)
    : name_(std::move(name)), stack_size_(stack_size), target_(std::max<size_t>(threads, 1)) {
  MutexLock lock(mu_);
  while (live_ < target_) Spawn();
}

WorkerPool::~WorkerPool() {
  std::map<uint64_t, Task> workers;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    WakeAll();
    workers = std::move(workers_);
  }
  workers.clear();  // joins
  // No nudge is armed once stopping; one armed before, or ringing now, goes here.
  SystemClock().Cancel(nudge_);
}

void WorkerPool::Submit(Job& job) {
  PendingRound& round = pending_round;
  if (round.open) {
    round.jobs.emplace_back(this, &job);
    if (round.jobs.size() >= kMaxRound) FlushRound();
    return;
  }
  Job* one = &job;
  SubmitAll(&one, 1);
}

void WorkerPool::SubmitAll(Job* const* jobs, size_t count) {
  MutexLock lock(mu_);
  queue_.insert(queue_.end(), jobs, jobs + count);
  if (Awake() == 0) {
    WakeOne();
  } else {
    ArmNudge();
  }
}

void WorkerPool::FlushRound() {
  auto& jobs = pending_round.jobs;
  auto& batch = pending_round.batch;
  // Nearly always one pool: each pass hands over the jobs of the first pool left, in their order.
  while (!jobs.empty()) {
    WorkerPool* pool = jobs.front().first;
    batch.clear();
    size_t kept = 0;
    for (size_t i = 0; i < jobs.size(); i++) {
      if (jobs[i].first == pool) {
        batch.push_back(jobs[i].second);
      } else {
        jobs[kept++] = jobs[i];
      }
    }
    jobs.resize(kept);
    pool->SubmitAll(batch.data(), batch.size());
  }
}

WorkerPool::Round::Round() : owner_(!pending_round.open) { pending_round.open = true; }

WorkerPool::Round::~Round() {
  if (!owner_) return;
  FlushRound();
  pending_round.open = false;
}

void WorkerPool::Resize(size_t threads) {
  MutexLock lock(mu_);
  target_ = std::max<size_t>(threads, 1);
  while (live_ < target_ + blocked_) Spawn();
  if (Surplus()) WakeAll();
  Reap(lock);
}

size_t WorkerPool::threads() const {
  MutexLock lock(mu_);
  return live_;
}

size_t WorkerPool::queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

bool WorkerPool::OnWorker() const { return current_pool == this; }

void WorkerPool::Spawn() {
  const uint64_t id = next_id_++;
  live_++;
  workers_.emplace(id, Task(name_, [this, id] { Work(id); }, stack_size_));
}

void WorkerPool::Reap(MutexLock& lock) {
  if (ended_.empty()) return;
  std::vector<Task> done;
  for (uint64_t id : ended_) {
    auto it = workers_.find(id);
    done.push_back(std::move(it->second));
    workers_.erase(it);
  }
  ended_.clear();
  lock.unique().unlock();
  done.clear();  // joins
  lock.unique().lock();
}

// Notified under the lock: a woken worker may end, and its Idle with it, as soon as the lock is let go.
void WorkerPool::WakeOne() {
  if (idle_.empty()) return;
  Idle* idle = idle_.back();
  idle_.pop_back();
  idle->woken = true;
  idle->cv.notify_one();
}

void WorkerPool::WakeAll() {
  for (Idle* idle : idle_) idle->cv.notify_one();
}

void WorkerPool::Work(uint64_t id) {
  current_pool = this;
  Idle me;
  DeferredWakes wakes;  // declared before the lock: flushed after it is let go
  MutexLock lock(mu_);
  for (;;) {
    if (Surplus() || (stopping_ && queue_.empty())) break;
    if (queue_.empty()) {
      if (DeferredWakes::Pending()) {
        // A round of jobs is over: whoever they fed is woken before this worker sleeps.
        lock.unique().unlock();
        DeferredWakes::Flush();
        lock.unique().lock();
        continue;
      }
      Sleep(me, lock, /*nudge=*/false);
      continue;
    }
    Job* job = queue_.front();
    queue_.pop_front();
    taken_++;
    ArmNudge();  // for the job behind this one
    lock.unique().unlock();
    job->Run();
    const bool pushed_back = DeferredWakes::TakeRoomWait();
    if (pushed_back) {
      DeferredWakes::Flush();
    } else {
      DeferredWakes::FlushIfDue();
    }
    lock.unique().lock();
    if (pushed_back && Awake() > 1 && !Surplus() && !stopping_) {
      // The job waited for room in a queue: what it feeds takes less than the pool gives it, and more
      // workers feeding it would only contend for it (and for the memory its items pass through). This
      // worker stands aside while another is awake; a job left waiting still has one woken by the nudge.
      Sleep(me, lock, /*nudge=*/true);
    }
  }
  live_--;
  ended_.push_back(id);
  // A surplus worker may have been woken for a job that is still queued.
  if (queue_.empty()) return;
  if (Awake() == 0) {
    WakeOne();
  } else {
    ArmNudge();
  }
}

void WorkerPool::Sleep(Idle& me, MutexLock& lock, bool nudge) {
  me.woken = false;
  idle_.push_back(&me);
  if (nudge) ArmNudge();
  me.cv.wait(lock.unique(), [&]() FW_NO_THREAD_SAFETY_ANALYSIS { return me.woken || stopping_ || Surplus(); });
  if (!me.woken) idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
}

void WorkerPool::ArmNudge() {
  if (nudge_armed_ || stopping_ || queue_.empty() || idle_.empty()) return;
  nudge_armed_ = true;
  nudge_for_ = taken_ + 1;
  Clock& clock = SystemClock();
  clock.Arm(nudge_, clock.Monotonic() + kNudgeAfter);
}

void WorkerPool::Nudged() {
  MutexLock lock(mu_);
  nudge_armed_ = false;
  if (taken_ < nudge_for_) WakeOne();  // the job at the front then still waits
  ArmNudge();                          // for the job at the front now, should one worker more not do
}

WorkerPool::Blocked::Blocked(WorkerPool& pool) : pool_(pool.OnWorker() ? &pool : nullptr) {
  if (pool_ == nullptr) return;
  DeferredWakes::Flush();  // what this worker fed may be what it waits for
  MutexLock lock(pool_->mu_);
  pool_->blocked_++;
  while (pool_->live_ < pool_->target_ + pool_->blocked_) pool_->Spawn();
  pool_->Reap(lock);
}

WorkerPool::Blocked::~Blocked() {
  if (pool_ == nullptr) return;
  MutexLock lock(pool_->mu_);
  pool_->blocked_--;
  if (pool_->Surplus()) pool_->WakeAll();
}

}  // namespace fernwick::core
