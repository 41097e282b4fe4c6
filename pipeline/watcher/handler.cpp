#include <atomic>

#include "core/log/log.h"
#include "core/task.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::watcher {
namespace {

class handler final : public Handler {
 public:
  handler(std::string name, std::vector<std::shared_ptr<StreamCloser>> closers,
          std::function<void()> on_close)
      : name_(std::move(name)), closers_(std::move(closers)), onClose_(std::move(on_close)) {}

  core::Error Close() override {
    core::log::Debug().Printf("{} - closing handler", name_);
    CloseAll(/*drain=*/false);
    core::log::Debug().Printf("{} - handler closed", name_);
    RunOnClose();
    return {};
  }

  core::Error DrainAndClose() override {
    core::log::Debug().Printf("{} - draining and closing handler", name_);
    CloseAll(/*drain=*/true);
    RunOnClose();
    core::log::Debug().Printf("{} - handler closed", name_);
    return {};
  }

 private:
  // Closes every closer in a task of its own and waits for all of them.
  void CloseAll(bool drain) {
    std::vector<core::Task> tasks;
    tasks.reserve(closers_.size());
    for (const std::shared_ptr<StreamCloser>& closer : closers_) {
      if (!closer) continue;
      tasks.emplace_back("handler-close", [this, closer, drain] {
        const core::Error err = drain ? closer->DrainAndClose() : closer->Close();
        if (!err.ok()) core::log::Warn().Printf("{} - failed to close pipeline. {}", name_, err);
      });
    }
    for (core::Task& task : tasks) task.Join();
  }

  // The factory's gauge goes down once, however often the handler is closed.
  void RunOnClose() {
    if (onClose_ && !closed_.exchange(true)) onClose_();
  }

  const std::string name_;
  const std::vector<std::shared_ptr<StreamCloser>> closers_;
  const std::function<void()> onClose_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Handler> HandlerFrom(std::string name, std::vector<std::shared_ptr<StreamCloser>> closers,
                                     std::function<void()> on_close) {
  return std::make_unique<handler>(std::move(name), std::move(closers), std::move(on_close));
}

}  // namespace fernwick::pipeline::watcher
