// ConfigurationReadings: the configuration resources as the last listing that succeeded gave them, for the
// pods streams of one pod provider. Each stream lists them when it opens; a listing that fails (the API
// server overloaded, a timeout, an access being changed, a stop) says nothing new of them, and a stream
// without them would set up every pod they apply to again with none of their settings. So a failed listing
// hands out the last list, and while none has ever succeeded the provider lists again (Relist) until one
// does. A 404 is an answer: the resource type is not installed, and there are none.
//
//   ConfigurationReadings readings;
//   std::shared_ptr<const Configurations> list = readings.ForStream(*client);   // a new stream's
//   ... on another task, with a back-off, while readings.Wanted():
//   if (readings.Relist(*client) == ConfigurationReadings::Relisting::kListed) { renew the pods stream }
//
// The failure lasting from the first failed listing to the next that succeeds is told once, and its end
// once. Safe for use from several tasks.
#pragma once

#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/lasting_failure.h"
#include "core/mutex.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/input/kube/client/http/configurations.h"

namespace fernwick::pipeline::input::kube::client::http {

using Configurations = std::vector<configurationParsed>;

class ConfigurationReadings {
 public:
  explicit ConfigurationReadings(core::Clock& clock = core::SystemClock());

  // The configuration resources for a new pods stream: listed now through `client`, unless a Relist has
  // just listed them for it. When the listing fails: the last list that succeeded, or, when none has, what
  // this one read before it failed. Never null.
  std::shared_ptr<const Configurations> ForStream(ListWatchClient& client);

  // Whether no listing has succeeded yet and the last one failed for another cause than a stop: then the
  // pods go without configuration resources that may exist.
  bool Wanted() const;

  enum class Relisting {
    kNotWanted,  // a listing has succeeded: nothing to do
    kListed,     // this one succeeded; the next ForStream takes its list
    kFailed,
  };
  // Lists them once more, while Wanted.
  Relisting Relist(ListWatchClient& client);

 private:
  // Takes the outcome of a listing begun at `began`; returns the list a stream is to use.
  std::shared_ptr<const Configurations> Take(core::Time began, const core::Error& err, Configurations read)
      FW_REQUIRES(mu_);

  core::Clock& clock_;
  mutable core::Mutex mu_;
  std::shared_ptr<const Configurations> last_ FW_GUARDED_BY(mu_);  // null: no listing has succeeded
  bool wanted_ FW_GUARDED_BY(mu_) = false;
  bool fresh_ FW_GUARDED_BY(mu_) = false;  // last_ comes from a Relist that no stream has taken yet
  core::LastingFailure failing_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::pipeline::input::kube::client::http
