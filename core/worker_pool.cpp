#include "core/worker_pool.h"

#include <algorithm>
#include <utility>

namespace fernwick::core {
namespace {

thread_local const WorkerPool* current_pool = nullptr;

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
    work_.notify_all();
    workers = std::move(workers_);
  }
  // Task's destructor joins.
}

void WorkerPool::Submit(Job& job) {
  {
    MutexLock lock(mu_);
    queue_.push_back(&job);
    if (waking_ > 0 || !WakeAnother()) return;
  }
  work_.notify_one();
}

void WorkerPool::Resize(size_t threads) {
  MutexLock lock(mu_);
  target_ = std::max<size_t>(threads, 1);
  while (live_ < target_ + blocked_) Spawn();
  if (Surplus()) work_.notify_all();
  Reap(lock);
}

size_t WorkerPool::threads() const {
  MutexLock lock(mu_);
  return live_;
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

void WorkerPool::Work(uint64_t id) {
  current_pool = this;
  MutexLock lock(mu_);
  for (;;) {
    if (Surplus() || (stopping_ && queue_.empty())) break;
    if (queue_.empty()) {
      idle_++;
      work_.wait(lock.unique());
      idle_--;
      if (waking_ > 0) waking_--;
      continue;
    }
    Job* job = queue_.front();
    queue_.pop_front();
    const bool wake = waking_ == 0 && WakeAnother();
    lock.unique().unlock();
    if (wake) work_.notify_one();
    job->Run();
    lock.unique().lock();
  }
  live_--;
  ended_.push_back(id);
  // A surplus worker may have taken the wake-up meant for a queued job.
  if (WakeAnother()) work_.notify_one();
}

WorkerPool::Blocked::Blocked(WorkerPool& pool) : pool_(pool.OnWorker() ? &pool : nullptr) {
  if (pool_ == nullptr) return;
  MutexLock lock(pool_->mu_);
  pool_->blocked_++;
  while (pool_->live_ < pool_->target_ + pool_->blocked_) pool_->Spawn();
  pool_->Reap(lock);
}

WorkerPool::Blocked::~Blocked() {
  if (pool_ == nullptr) return;
  MutexLock lock(pool_->mu_);
  pool_->blocked_--;
  if (pool_->Surplus()) pool_->work_.notify_all();
}

}  // namespace fernwick::core
