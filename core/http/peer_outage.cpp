#include "core/http/peer_outage.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>

#include "core/duration.h"
#include "core/log/log.h"

namespace fernwick::core::http {
namespace {

std::atomic<Duration::rep> default_bound{PeerOutage::kDefaultBound.count()};

}  // namespace

Duration PeerOutage::DefaultBound() { return Duration(default_bound.load(std::memory_order_relaxed)); }

void PeerOutage::SetDefaultBound(Duration bound) { default_bound.store(bound.count(), std::memory_order_relaxed); }

PeerOutage::PeerOutage(std::string peer, Duration bound, Clock& clock)
    : peer_(std::move(peer)), clock_(clock), outage_(clock, bound) {}

void PeerOutage::Failed(const Error& err, Time began) {
  MutexLock lock(mu_);
  if (!outage_.Failed(began)) return;
  log::Warn().Printf("{} has been unreachable for {}. {}", peer_, FormatDuration(outage_.lasted()), err);
}

void PeerOutage::Answered() {
  MutexLock lock(mu_);
  if (std::optional<Duration> down = outage_.Ended()) {
    log::Info().Printf("{} answers again after {}", peer_,
                       FormatDuration(std::chrono::floor<std::chrono::seconds>(*down)));
  }
}

namespace {

bool Unreachable(int status) { return status >= 500 || status == 401; }

class ReportingClient final : public Client {
 public:
  ReportingClient(std::shared_ptr<Client> client, std::shared_ptr<PeerOutage> outage)
      : client_(std::move(client)), outage_(std::move(outage)) {}

  ClientConfiguration Configuration() const override { return client_->Configuration(); }

  Result<std::unique_ptr<ClientResponse>> Do(const ClientRequest& request) override {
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
  if (IsResponseError(err)) return Unreachable(err.http_status());
  return err.Is(ErrorKind::kIo) || err.Is(ErrorKind::kTimeout);
}

std::shared_ptr<Client> ReportingOutages(std::shared_ptr<Client> client, std::shared_ptr<PeerOutage> outage) {
  return std::make_shared<ReportingClient>(std::move(client), std::move(outage));
}

}  // namespace fernwick::core::http
