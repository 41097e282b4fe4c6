#include "pipeline/watcher/live_handlers.h"

namespace fernwick::pipeline::watcher {

std::unique_ptr<Handler> LiveHandlers::Start(std::string name, std::vector<std::shared_ptr<StreamCloser>> closers) {
  const int64_t n = static_cast<int64_t>(closers.size());
  rate_->Value(live_->fetch_add(n) + n);
  return HandlerFrom(std::move(name), std::move(closers),
                     [n, live = live_, rate = rate_] { rate->Value(live->fetch_sub(n) - n); });
}

}  // namespace fernwick::pipeline::watcher
