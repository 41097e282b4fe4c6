/*
 * Shuts registered objects down in stages. ShutdownAll walks a map sorted by order number, and
 * CloseOrder runs each closer of one order on its own task while the calling thread polls their
 * done flags. The flags share one mutex and one condition variable, both locals of CloseOrder, so
 * it joins the tasks before it returns.
 */
#include "environment/closers.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/log/log.h"
#include "core/task.h"

namespace fernwick::environment {

void Closers::AddCloser(int order, std::string name, Closer closer) {
  shutdown_[order].push_back(namedCloser{std::move(closer), std::move(name)});
}

void Closers::ShutdownAll() {
  for (auto& [order, closers] : shutdown_) CloseOrder(order, closers);
}

void Closers::CloseOrder(int order, std::vector<namedCloser>& closers) {
  struct Pending {
    std::string label;
    bool done = false;  // under mu
    core::Time last_report;
  };
  std::mutex mu;
  std::condition_variable finished;
  // Each entry is allocated separately, so the raw pointer a task holds stays valid when this
  // vector grows.
  std::vector<std::unique_ptr<Pending>> pending;
  std::vector<core::Task> tasks;
  for (namedCloser& c : closers) {
    auto p = std::make_unique<Pending>();
    p->label = fmt::format("{} (order = {})", c.name, order);
    p->last_report = clock_.Now();
    Pending* status = p.get();
    pending.push_back(std::move(p));
    tasks.emplace_back("closer", [&c, order, status, &mu, &finished] {
      core::log::Debug().Printf("(order {}) closing {}", order, c.name);
      core::Error err = c.closer();
      // A failure is logged and goes no further; done is set below either way, so the order does
      // not wait forever on a closer that failed.
      if (!err.ok()) {
        core::log::Warn().Printf("(order {}) failed to close {} correctly. {}", order, c.name, err);
      } else {
        core::log::Debug().Printf("(order {}) closed {}", order, c.name);
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        status->done = true;
      }
      finished.notify_all();
    });
  }
  // Polls every 10 ms; the first closer still running is reported once a second. A closer that returns
  // ends the poll's wait at once, so the order ends as soon as its last closer has returned.
  std::unique_lock<std::mutex> lock(mu);
  while (true) {
    const core::Time now = clock_.Now();
    Pending* waiting = nullptr;
    // Scans in registration order and stops at the first unfinished entry. If two closers hang and
    // the first returns after 5 s, the second is reported on the next pass, because its
    // last_report is still the start time.
    for (const std::unique_ptr<Pending>& p : pending) {
      if (!p->done) {
        waiting = p.get();
        break;
      }
    }
    if (!waiting) break;
    if (now - waiting->last_report >= std::chrono::seconds(1)) {
      core::log::Info().Printf("still waiting for {}", waiting->label);
      waiting->last_report = now;
    }
    clock_.WaitUntil(lock, finished, now + std::chrono::milliseconds(10), [&] { return waiting->done; });
  }
  lock.unlock();
  // A task sets its flag before it notifies, so it may still be using the condition variable here;
  // joining keeps that local alive long enough.
  for (core::Task& t : tasks) t.Join();
}

}  // namespace fernwick::environment
