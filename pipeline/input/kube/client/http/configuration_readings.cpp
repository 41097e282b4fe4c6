/*
 * Lists the configuration resources for a stream or a retry and folds the outcome into state
 * shared under mu_. ForStream and Relist list with no lock held, then hand the result to Take,
 * which alone replaces last_ and sets or clears wanted_. For example, a first listing that fails
 * after two resources gives its stream those two and sets wanted_; a Relist that then reads five
 * stores them and raises fresh_, and the next ForStream returns the five without a request.
 */
#include "pipeline/input/kube/client/http/configuration_readings.h"

#include "core/duration.h"
#include "core/http/client.h"
#include "core/log/log.h"
#include "pipeline/input/annotations.h"

namespace fernwick::pipeline::input::kube::client::http {

// The first failed listing tells the failure: the bound is none.
ConfigurationReadings::ConfigurationReadings(core::Clock& clock)
    : clock_(clock), failing_(clock, core::Duration::zero()) {}

std::shared_ptr<const Configurations> ConfigurationReadings::ForStream(ListWatchClient& client) {
  {
    core::MutexLock lock(mu_);
    if (fresh_) {
      fresh_ = false;
      return last_;
    }
  }
  const core::Time began = clock_.Now();
  Configurations read;
  const core::Error err = loadConfigurations(client, &read);
  // Locked again only after the listing, so that a slow server holds up neither Wanted nor another
  // stream.
  core::MutexLock lock(mu_);
  return Take(began, err, std::move(read));
}

bool ConfigurationReadings::Wanted() const {
  core::MutexLock lock(mu_);
  return wanted_;
}

ConfigurationReadings::Relisting ConfigurationReadings::Relist(ListWatchClient& client) {
  {
    core::MutexLock lock(mu_);
    if (!wanted_) return Relisting::kNotWanted;
  }
  const core::Time began = clock_.Now();
  Configurations read;
  const core::Error err = loadConfigurations(client, &read);
  core::MutexLock lock(mu_);
  if (!wanted_) return Relisting::kNotWanted;  // a stream's listing succeeded meanwhile, and has its list
  Take(began, err, std::move(read));
  // Take clears wanted_ on a success or a 404 only, so a flag still set means that the listing
  // failed or was canceled.
  if (wanted_) return Relisting::kFailed;
  fresh_ = true;
  return Relisting::kListed;
}

std::shared_ptr<const Configurations> ConfigurationReadings::Take(core::Time began, const core::Error& err,
                                                                  Configurations read) {
  const bool gone = core::http::IsResponseError(err) && err.http_status() == 404;
  if (err.ok() || gone) {
    if (gone) {
      core::log::Warn().Printf("failed to get {} configurations. {}", kAnnotationDomain, err);
      // Drops what was read before the 404, so that the stored list is empty and not partial.
      read.clear();
      (void)failing_.Ended();  // told by that warning
    } else if (std::optional<core::Duration> lasted = failing_.Ended()) {
      core::log::Info().Printf("{} configurations list again after {}", kAnnotationDomain,
                               core::FormatDuration(*lasted));
    }
    last_ = std::make_shared<const Configurations>(std::move(read));
    wanted_ = false;
    return last_;
  }
  // Canceled: the stream closes, or the daemon stops; that says nothing of the resources.
  if (!err.Is(core::ErrorKind::kCanceled)) {
    if (failing_.Failed(began)) {
      core::log::Warn().Printf("failed to get {} configurations. {}", kAnnotationDomain, err);
    } else {
      core::log::Debug().Printf("failed to get {} configurations again. {}", kAnnotationDomain, err);
    }
    // last_ never goes back to null, so after one success wanted_ stays false.
    if (!last_) wanted_ = true;
  }
  // A partial list goes to this caller alone; as it is not stored, a later failure cannot hand it
  // out as a complete one.
  return last_ ? last_ : std::make_shared<const Configurations>(std::move(read));
}

}  // namespace fernwick::pipeline::input::kube::client::http
