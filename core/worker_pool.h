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
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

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
  // Whether the calling thread is one of this pool's workers.
  bool OnWorker() const;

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
  void Work(uint64_t id);
  void Spawn() FW_REQUIRES(mu_);
  // Joins the workers that have ended; `lock` is let go meanwhile.
  void Reap(MutexLock& lock) FW_REQUIRES(mu_);
  bool Surplus() const FW_REQUIRES(mu_) { return live_ > target_ + blocked_; }
  // Whether another worker should be woken for what is queued.
  bool WakeAnother() FW_REQUIRES(mu_) {
    if (queue_.empty() || idle_ <= waking_) return false;
    waking_++;
    return true;
  }

  const std::string name_;
  const size_t stack_size_;
  mutable Mutex mu_;
  std::condition_variable work_;  // a job came, or workers are surplus, or the pool ends
  std::deque<Job*> queue_ FW_GUARDED_BY(mu_);
  size_t target_ FW_GUARDED_BY(mu_);
  size_t live_ FW_GUARDED_BY(mu_) = 0;
  size_t blocked_ FW_GUARDED_BY(mu_) = 0;
  size_t idle_ FW_GUARDED_BY(mu_) = 0;
  // Workers told to wake and not yet awake: a burst of jobs wakes one worker, which wakes the next while it
  // still finds jobs queued, instead of a wake-up for every job.
  size_t waking_ FW_GUARDED_BY(mu_) = 0;
  bool stopping_ FW_GUARDED_BY(mu_) = false;
  uint64_t next_id_ FW_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Task> workers_ FW_GUARDED_BY(mu_);
  std::vector<uint64_t> ended_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::core
