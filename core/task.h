// core::Task: a thread owned by the object that starts it and joined before that object dies.
//
// Pipelines, writers and watchers each own one, and a host may run thousands of pipelines, so tasks get a
// small stack by default. Stop a task by firing the CloseSignal its body waits on, then let the Task's
// destructor (or Join) wait for it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace fernwick::core {

class Task {
 public:
  // Sanitizers need far more stack than the code itself.
#if defined(FERNWICK_SANITIZED)
  static constexpr size_t kSmallStack = 4 << 20;
#else
  static constexpr size_t kSmallStack = 256 << 10;
#endif
  static constexpr size_t kLargeStack = 8 << 20;

  Task() = default;
  // Starts `body` on a new thread named `name` (cut to 15 bytes, as the kernel keeps it). Failing to start a
  // thread is fatal: the process cannot do its work without it.
  Task(std::string name, std::function<void()> body, size_t stack_size = kSmallStack);
  // The same for a task the process can do without: false, with `out` left as it was, when no thread
  // could be started (a limit on threads reached).
  static bool TryStart(Task& out, std::string name, std::function<void()> body,
                       size_t stack_size = kSmallStack);
  Task(Task&& other) noexcept;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  bool joinable() const { return started_; }
  // Waits for the body to return. Calling it from the task itself is a contract violation.
  void Join();

  // The number of tasks started by this process and still running (for the process metrics).
  static int64_t Running();

 private:
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace fernwick::core
