// Canceler: lets one task abandon the HTTP requests that another task sends for it. A request that carries
// it (ClientRequest::Cancel) fails with kCanceled as soon as Cancel is called: while it connects, while it
// waits for the answer's header, and later while its body is read. A request sent after Cancel fails at
// once. Shutdown uses it: a stream whose server accepted the connection and never answers must not hold up
// the daemon's stop for the request's whole time limit.
//
//   auto canceler = std::make_shared<Canceler>();
//   ClientRequest req;
//   req.Cancel = canceler;
//   client->Do(req);              // in one task
//   canceler->Cancel();           // in another: that Do returns with kCanceled at once
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/error.h"
#include "core/mutex.h"

namespace fernwick::core::http {

class Canceler {
 public:
  // A canceler that fires as soon as `a` or `b` does (either may be null: then it is the other one), so
  // that a request can give way to its own canceler and to one its client shares. It stops following
  // them when the last copy of it goes.
  static std::shared_ptr<Canceler> Either(std::shared_ptr<Canceler> a, std::shared_ptr<Canceler> b);

  // Thread-safe; later calls do nothing.
  void Cancel();
  bool canceled() const { return canceled_.load(std::memory_order_acquire); }

  // For the transport: runs `wake` when Cancel comes (the wake must not call back into the canceler), until
  // Detach. Returns 0, and runs nothing, when Cancel has already come. Detach waits for a wake in progress.
  uint64_t Attach(std::function<void()> wake);
  void Detach(uint64_t registration);
  const std::atomic<bool>* flag() const { return &canceled_; }

 private:
  std::atomic<bool> canceled_{false};
  Mutex mu_;
  uint64_t next_ FW_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> wakes_ FW_GUARDED_BY(mu_);
};

// The error of a request given up through its canceler.
Error CanceledError(std::string_view op);

}  // namespace fernwick::core::http
