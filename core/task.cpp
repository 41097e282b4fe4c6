/*
 * Runs a function on its own pthread and ties that thread to a Task object. Launch hands a
 * heap-allocated Start to Run, which names the thread, calls the body and lowers the shared count.
 * started_ marks the one Task that still has to join; moving a Task passes that duty on.
 */
#include "core/task.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/contract/contract.h"

namespace fernwick::core {
namespace {

std::atomic<int64_t> running{0};

struct Start {
  std::string name;
  std::function<void()> body;
};

void* Run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Linux refuses names longer than 15 bytes plus the terminator, so the name is cut first.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  running.fetch_sub(1, std::memory_order_relaxed);
  return nullptr;
}

// Starts the thread; the error number of a failed start.
int Launch(pthread_t& thread, std::string name, std::function<void()> body, size_t stack_size,
           std::string& failed_name) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  auto* start = new Start{std::move(name), std::move(body)};
  // Counted before the thread exists; otherwise a quick body could lower the count first and make
  // it negative.
  running.fetch_add(1, std::memory_order_relaxed);
  int rc = pthread_create(&thread, &attr, Run, start);
  pthread_attr_destroy(&attr);
  // Once creation succeeds, Run owns start and may already have freed it, so it is touched here
  // only on failure.
  if (rc != 0) {
    running.fetch_sub(1, std::memory_order_relaxed);
    failed_name = std::move(start->name);
    delete start;
  }
  return rc;
}

}  // namespace

Task::Task(std::string name, std::function<void()> body, size_t stack_size) {
  std::string failed;
  if (int rc = Launch(thread_, std::move(name), std::move(body), stack_size, failed); rc != 0) {
    std::fprintf(stderr, "failed to start task %s: %s\n", failed.c_str(), std::strerror(rc));
    std::_Exit(2);
  }
  started_ = true;
}

bool Task::TryStart(Task& out, std::string name, std::function<void()> body, size_t stack_size) {
  Task task;
  std::string failed;
  if (Launch(task.thread_, std::move(name), std::move(body), stack_size, failed) != 0) return false;
  task.started_ = true;
  // The assignment first joins any thread that out still held, so this can block.
  out = std::move(task);
  return true;
}

Task::Task(Task&& other) noexcept : thread_(other.thread_), started_(other.started_) {
  other.started_ = false;
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = other.thread_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

Task::~Task() { Join(); }

void Task::Join() {
  if (!started_) return;
  // A thread that joined itself would wait forever.
  contract::True(!pthread_equal(thread_, pthread_self()));
  pthread_join(thread_, nullptr);
  started_ = false;
}

int64_t Task::Running() { return running.load(std::memory_order_relaxed); }

}  // namespace fernwick::core
