/*
 * Pairs each count up with a closure that takes the same amount off again.
 */
#include "pipeline/watcher/live_handlers.h"

namespace fernwick::pipeline::watcher {

std::function<void()> LiveHandlers::add(int64_t n) const {
  // fetch_add returns the old count, so with 2 live and n = 3 the sample is 5.
  rate_->Value(live_->fetch_add(n) + n);
  // Captures the shared count, not this, so the count can outlive the LiveHandlers.
  return [n, live = live_, rate = rate_] { rate->Value(live->fetch_sub(n) - n); };
}

std::unique_ptr<Handler> LiveHandlers::Start(std::string name,
                                             std::vector<std::shared_ptr<StreamCloser>> closers,
                                             std::function<void()> on_close) const {
  // The size must be read before closers is moved from below.
  std::function<void()> down = add(static_cast<int64_t>(closers.size()));
  return HandlerFrom(std::move(name), std::move(closers),
                     [on_close = std::move(on_close), down = std::move(down)] {
                       if (on_close) on_close();
                       down();
                     });
}

std::function<void()> LiveHandlers::Up() const { return add(1); }

}  // namespace fernwick::pipeline::watcher
