/*
 * Turns the outcome of requests to a peer into at most two log lines per outage, and collects what
 * a collector's outage causes elsewhere. ReportingClient sorts each outcome into Failed, Answered
 * or neither; PeerOutage asks its LastingFailure whether there is something to tell, and joins or
 * leaves DeliveryOutages as it does. The lock of a PeerOutage is taken before that of
 * DeliveryOutages, so code holding the latter must not call back into a PeerOutage.
 */
#include "core/http/peer_outage.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "core/duration.h"
#include "core/log/log.h"

namespace fernwick::core::http {
namespace {

// Relaxed order is enough because the value stands alone and publishes no other data.
std::atomic<Duration::rep> default_bound{PeerOutage::kDefaultBound.count()};

}  // namespace

Duration PeerOutage::DefaultBound() { return Duration(default_bound.load(std::memory_order_relaxed)); }

// The bound is read as a default argument when an outage is made, so outages that exist keep
// theirs.
void PeerOutage::SetDefaultBound(Duration bound) { default_bound.store(bound.count(), std::memory_order_relaxed); }

DeliveryOutages& DeliveryOutages::Process() {
  static DeliveryOutages* process =
      new DeliveryOutages();  // inputs may still let files go while the process ends
  return *process;
}

bool DeliveryOutages::Count(Describe describe) {
  MutexLock lock(mu_);
  if (told_.empty()) return false;
  // The front is the outage told first among those still going on, as Began appends and Ended
  // erases.
  std::vector<std::pair<Describe, uint64_t>>& counts = told_.front().counts;
  // A kind is told apart by its function pointer, so callers must pass the same function to add to
  // the same count.
  auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == describe; });
  if (it == counts.end()) {
    counts.emplace_back(describe, 1);
  } else {
    it->second++;
  }
  return true;
}

void DeliveryOutages::Began(const PeerOutage* outage) {
  MutexLock lock(mu_);
  told_.push_back(Told{outage, {}});
}

std::vector<std::string> DeliveryOutages::Ended(const PeerOutage* outage) {
  std::vector<std::string> texts;
  MutexLock lock(mu_);
  auto it = std::find_if(told_.begin(), told_.end(), [&](const Told& t) { return t.outage == outage; });
  if (it == told_.end()) return texts;
  for (const auto& [describe, count] : it->counts) texts.push_back(describe(count));
  told_.erase(it);
  return texts;
}

PeerOutage::PeerOutage(std::string peer, Duration bound, Clock& clock, DeliveryOutages* deliveries)
    : peer_(std::move(peer)), clock_(clock), deliveries_(deliveries), outage_(clock, bound) {}

// told_ holds a bare pointer to this object, so the entry must go with it, or Count would keep
// returning true for an outage that nobody ends. The counts are dropped without a line.
PeerOutage::~PeerOutage() {
  if (deliveries_) (void)deliveries_->Ended(this);
}

void PeerOutage::Failed(const Error& err, Time began) {
  MutexLock lock(mu_);
  if (!outage_.Failed(began)) return;
  log::Warn().Printf("{} has been unreachable for {}. {}", peer_, FormatDuration(outage_.lasted()), err);
  if (deliveries_) deliveries_->Began(this);
}

void PeerOutage::Answered() {
  MutexLock lock(mu_);
  if (std::optional<Duration> down = outage_.Ended()) {
    // Rounded down to whole seconds: 41.9 s is told as 41 s.
    log::Info().Printf("{} answers again after {}", peer_,
                       FormatDuration(std::chrono::floor<std::chrono::seconds>(*down)));
    if (deliveries_) {
      for (const std::string& text : deliveries_->Ended(this)) {
        log::Info().Printf("{} while {} was unreachable", text, peer_);
      }
    }
  }
}

namespace {

// 401, 500 and 503 count as unreachable; 404 and 429 are answers of a working peer.
bool Unreachable(int status) { return status >= 500 || status == 401; }

class ReportingClient final : public Client {
 public:
  ReportingClient(std::shared_ptr<Client> client, std::shared_ptr<PeerOutage> outage)
      : client_(std::move(client)), outage_(std::move(outage)) {}

  ClientConfiguration Configuration() const override { return client_->Configuration(); }

  Result<std::unique_ptr<ClientResponse>> Do(const ClientRequest& request) override {
    // Taken before the request, so that one that hangs for 30 s counts as 30 s of outage when it
    // fails.
    const Time began = outage_->clock().Now();
    Result<std::unique_ptr<ClientResponse>> resp = client_->Do(request);
    if (resp.ok()) {
      const RawResponse* raw = (*resp)->Raw();
      if (raw != nullptr && Unreachable(raw->StatusCode)) {
        outage_->Failed(Error(fmt::format("it answers {}", raw->Status), ErrorKind::kHttpStatus), began);
      } else {
        outage_->Answered();
      }
    } else if (!resp.error().Is(ErrorKind::kCanceled)) {
      const int status = resp.error().http_status();
      // Status 0 stands for an error that carries no answer.
      if (status == 0 || Unreachable(status)) {
        outage_->Failed(resp.error(), began);
      } else {
        outage_->Answered();
      }
    }
    return resp;
  }

 private:
  const std::shared_ptr<Client> client_;
  const std::shared_ptr<PeerOutage> outage_;
};

}  // namespace

bool CountsAsOutage(const Error& err) {
  // An error that carries an answer is judged by its status alone, whatever its kind.
  if (IsResponseError(err)) return Unreachable(err.http_status());
  return err.Is(ErrorKind::kIo) || err.Is(ErrorKind::kTimeout);
}

std::shared_ptr<Client> ReportingOutages(std::shared_ptr<Client> client, std::shared_ptr<PeerOutage> outage) {
  return std::make_shared<ReportingClient>(std::move(client), std::move(outage));
}

}  // namespace fernwick::core::http
