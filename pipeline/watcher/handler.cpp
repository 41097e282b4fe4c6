#include <atomic>

#include "core/log/log.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::watcher {
namespace {

class handler final : public Handler {
 public:
  handler(std::string name, std::vector<std::shared_ptr<StreamCloser>> closers,
          std::function<void()> on_close)
      : name_(std::move(name)), closers_(std::move(closers)), onClose_(std::move(on_close)) {}

  // Asks every closer present; those that refuse (already closed) are logged and not awaited. A handler
  // closed before closes without asking again.
  core::Error RequestClose(bool drain) override {
    if (requested_) return {};
    requested_ = true;
    if (drain) {
      core::log::Debug().Printf("{} - draining and closing handler", name_);
    } else {
      core::log::Debug().Printf("{} - closing handler", name_);
    }
    for (const std::shared_ptr<StreamCloser>& closer : closers_) {
      if (!closer) continue;
      if (const core::Error err = closer->RequestClose(drain); !err.ok()) {
        core::log::Warn().Printf("{} - failed to close pipeline. {}", name_, err);
        continue;
      }
      closing_.push_back(closer.get());
    }
    return {};
  }

  void AwaitClosed() override {
    for (StreamCloser* closer : closing_) closer->AwaitClosed();
    closing_.clear();
    core::log::Debug().Printf("{} - handler closed", name_);
    RunOnClose();
  }

 private:
  // The factory's gauge goes down once, however often the handler is closed.
  void RunOnClose() {
    if (onClose_ && !closed_.exchange(true)) onClose_();
  }

  const std::string name_;
  const std::vector<std::shared_ptr<StreamCloser>> closers_;
  const std::function<void()> onClose_;
  std::atomic<bool> closed_{false};
  bool requested_ = false;
  std::vector<StreamCloser*> closing_;  // asked and not yet awaited
};

}  // namespace

std::unique_ptr<Handler> HandlerFrom(std::string name, std::vector<std::shared_ptr<StreamCloser>> closers,
                                     std::function<void()> on_close) {
  return std::make_unique<handler>(std::move(name), std::move(closers), std::move(on_close));
}

}  // namespace fernwick::pipeline::watcher
