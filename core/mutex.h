// Annotated mutexes. libstdc++'s own are invisible to clang's thread-safety analysis, so guarded members
// are protected by these. A MutexLock hands out its std::unique_lock for condition-variable waits.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "core/thread_annotations.h"

namespace fernwick::core {

class FW_CAPABILITY("mutex") Mutex {
 public:
  void Lock() FW_ACQUIRE() { mu_.lock(); }
  void Unlock() FW_RELEASE() { mu_.unlock(); }
  bool TryLock() FW_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class FW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) FW_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() FW_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For std::condition_variable::wait. The analysis keeps treating the mutex as held, which is what the
  // code after the wait may assume.
  std::unique_lock<std::mutex>& unique() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

class FW_CAPABILITY("shared_mutex") SharedMutex {
 public:
  void Lock() FW_ACQUIRE() { mu_.lock(); }
  void Unlock() FW_RELEASE() { mu_.unlock(); }
  void LockShared() FW_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() FW_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class FW_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) FW_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() FW_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class FW_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) FW_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() FW_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace fernwick::core
