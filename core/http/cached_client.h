// WithCache: answers repeated GET requests from memory for a time to live (the Kubernetes API client keeps
// owner and namespace lookups this way).
//
//   std::unique_ptr<CachedClient> cache = WithCache(client, std::chrono::minutes(5), /*compress=*/true);
//   auto resp = cache->Do(req);   // a GET answered less than 5 minutes ago comes from memory
//   ...
//   cache->Close();               // stops the cleaner task
//
// Only successful answers are stored (errors are never cached); other methods pass straight through. A
// cached answer can be read any number of times by any number of callers; its Raw() is nullptr.
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/http/client.h"

namespace fernwick::core::http {

class CachedClient : public ClientBase {
 public:
  // Stops the cleaner and waits for it; a second call returns at once. Do keeps working afterwards.
  virtual Error Close() = 0;
};

// ttl must be above zero for anything to be cached; with zero or less every request passes through and no
// cleaner runs. The clock stamps entries and drives the cleaner.
std::unique_ptr<CachedClient> WithCache(std::shared_ptr<Client> client, Duration ttl, bool compress,
                                        Clock& clock = SystemClock());

}  // namespace fernwick::core::http
