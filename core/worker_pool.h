// WorkerPool: a few threads that run the jobs handed to them, in the order they come.
//
//   WorkerPool pool("pipelines", 4);
//   pool.Submit(job);  // job.Run() runs on one of the pool's threads
//
// A job is not owned by the pool: whoever submits it keeps it alive until its Run has returned, and submits
// it again (from Run or elsewhere) when it has more to do. A job submitted once runs once.
//
// A worker that must wait for other jobs of its own pool to progress (closing something the pool runs)
// says so with a Blocked scope: while it waits, one more thread takes its place, so a pool whose workers
// all wait on each other still has one that runs.
//
// Workers are woken frugally: a job queued while some worker is awake waits for that worker, and only a
// job that has waited for 10 ms wakes one more. Many short jobs then run on one or two threads instead of
// being spread over every worker, where each hand-over between threads would cost more than the job
// (thousands of files written a little at a time), and workers held up by an output that pushes back are
// not joined by all the others. A worker held up by a long job delays the jobs behind it by 10 ms at most
// while others are idle; a pool under load has all its workers awake within a tenth of a second. For the
// same reason a worker wakes the consumers its jobs feed through a BoundedQueue once per round of jobs (see
// deferred_wakes.h), not once per job, and a thread that hands over many jobs at once (the timer ringing
// the alarms due at one time, the notifier telling of many written files) gathers them in a Round: queued
// together, they wake one worker that runs them all, where a wake per job would have the woken worker take
// the waker's processor, run the one job and sleep again before the waker queues the next.
//
// A worker whose job waited for room in a BoundedQueue goes idle after it while another worker is awake:
// the queue's consumer is what limits them, and each more worker feeding it only adds contention (for it,
// and for the memory its items pass through from one processor to another).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/task.h"

namespace fernwick::core {

class WorkerPool {
 public:
  class Job {
   public:
    virtual void Run() = 0;

   protected:
    ~Job() = default;
  };

  // Starts `threads` workers (at least one) named `name`.
  WorkerPool(std::string name, size_t threads, size_t stack_size = Task::kLargeStack);
  // Runs what is queued, then joins every worker. Nothing may be submitted meanwhile.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; never waits.
  void Submit(Job& job);
  // Changes the number of workers: new ones start at once, surplus ones end after their current job.
  void Resize(size_t threads);
  // The workers running now, those standing in for blocked ones included.
  size_t threads() const;
  // The jobs waiting for a worker now.
  size_t queued() const;
  // Whether the calling thread is one of this pool's workers.
  bool OnWorker() const;

  // Gathers the jobs the calling thread submits, to any pool, while the outermost Round on it is open, and
  // queues them when it closes, in the order they came: one lock and at most one wake per pool. The
  // thread must not wait for those jobs meanwhile.
  class Round {
   public:
    Round();
    ~Round();
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;

   private:
    bool owner_;
  };

  // Marks the calling thread, when it is one of this pool's workers, as waiting for the scope; does
  // nothing on other threads.
  class Blocked {
   public:
    explicit Blocked(WorkerPool& pool);
    ~Blocked();
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;

   private:
    WorkerPool* pool_;  // null when the thread is not a worker of the pool
  };

 private:
  // A worker waiting for a job. Idle workers are woken last-in first-out: the one that went idle last is
  // the one whose stack and data are still in the caches.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;  // taken off the idle list for a job
  };

  void Work(uint64_t id);
  // Waits on the idle list until woken for a job, the pool stops or the worker is surplus; with `nudge`,
  // arms the nudge for a job left queued once the worker is listed.
  void Sleep(Idle& me, MutexLock& lock, bool nudge) FW_REQUIRES(mu_);
  // Queues the jobs and wakes a worker for them if none is awake.
  void SubmitAll(Job* const* jobs, size_t count);
  // Hands over what the calling thread's open Round gathered.
  static void FlushRound();
  void Spawn() FW_REQUIRES(mu_);
  // Joins the workers that have ended; `lock` is let go meanwhile.
  void Reap(MutexLock& lock) FW_REQUIRES(mu_);
  bool Surplus() const FW_REQUIRES(mu_) { return live_ > target_ + blocked_; }
  // Workers running a job or about to take one.
  size_t Awake() const FW_REQUIRES(mu_) { return live_ - idle_.size() - blocked_; }
  // Wakes the worker that went idle last, if any.
  void WakeOne() FW_REQUIRES(mu_);
  // Wakes every idle worker to look at the pool again (surplus workers, the end of the pool).
  void WakeAll() FW_REQUIRES(mu_);
  // Arms the nudge for the job at the front of the queue, unless it is armed or no worker could be woken.
  // Armed and disarmed under the lock only, so that no nudge is armed once the pool is stopping.
  void ArmNudge() FW_REQUIRES(mu_);
  // The nudge rang: wakes a worker when the job it was armed for still waits.
  void Nudged();

  // Rings on the real clock's timer a while after a job was left waiting for a busy worker.
  class Nudge final : public Alarm {
   public:
    explicit Nudge(WorkerPool& pool) : pool_(pool) {}
    void Ring() override { pool_.Nudged(); }

   private:
    WorkerPool& pool_;
  };

  const std::string name_;
  const size_t stack_size_;
  mutable Mutex mu_;
  std::deque<Job*> queue_ FW_GUARDED_BY(mu_);
  size_t target_ FW_GUARDED_BY(mu_);
  size_t live_ FW_GUARDED_BY(mu_) = 0;
  size_t blocked_ FW_GUARDED_BY(mu_) = 0;
  std::vector<Idle*> idle_ FW_GUARDED_BY(mu_);  // the last to go idle at the back
  uint64_t taken_ FW_GUARDED_BY(mu_) = 0;       // jobs taken off the queue so far
  uint64_t nudge_for_ FW_GUARDED_BY(mu_) = 0;   // the job the armed nudge is for, counted as taken_ counts
  bool nudge_armed_ FW_GUARDED_BY(mu_) = false;
  Nudge nudge_{*this};
  bool stopping_ FW_GUARDED_BY(mu_) = false;
  uint64_t next_id_ FW_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Task> workers_ FW_GUARDED_BY(mu_);
  std::vector<uint64_t> ended_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::core
