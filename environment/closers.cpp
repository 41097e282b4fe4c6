#include "environment/closers.h"

#include <atomic>
#include <memory>

#include "core/close_signal.h"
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
    std::atomic<bool> done{false};
    core::Time last_report;
  };
  std::vector<std::unique_ptr<Pending>> pending;
  std::vector<core::Task> tasks;
  for (namedCloser& c : closers) {
    auto p = std::make_unique<Pending>();
    p->label = fmt::format("{} (order = {})", c.name, order);
    p->last_report = clock_.Now();
    Pending* status = p.get();
    pending.push_back(std::move(p));
    tasks.emplace_back("closer", [&c, order, status] {
      core::log::Debug().Printf("(order {}) closing {}", order, c.name);
      core::Error err = c.closer();
      if (!err.ok()) {
        core::log::Warn().Printf("(order {}) failed to close {} correctly. {}", order, c.name, err);
      } else {
        core::log::Debug().Printf("(order {}) closed {}", order, c.name);
      }
      status->done.store(true, std::memory_order_release);
    });
  }
  core::CloseSignal never;
  while (true) {
    const core::Time now = clock_.Now();
    Pending* waiting = nullptr;
    for (auto& p : pending) {
      if (!p->done.load(std::memory_order_acquire)) {
        waiting = p.get();
        break;
      }
    }
    if (!waiting) break;
    if (now - waiting->last_report >= std::chrono::seconds(1)) {
      core::log::Info().Printf("still waiting for {}", waiting->label);
      waiting->last_report = now;
    }
    never.WaitFor(std::chrono::milliseconds(10), clock_);
  }
  for (core::Task& t : tasks) t.Join();
}

}  // namespace fernwick::environment
