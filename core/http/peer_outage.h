// PeerOutage: tells the operator once when a peer (the Kubernetes API server, the Docker engine, the
// collector) has been unreachable for longer than a short bound, and once when it answers again. Every
// attempt in between logs at debug level only, so that an outage gives two lines whatever the retry rate,
// and a short hiccup gives none.
//
//   auto engine = std::make_shared<PeerOutage>("the Docker engine at unix:///var/run/docker.sock");
//   engine->Failed(err, attempt_began);  // warn, once: "... has been unreachable for 12s. <err>"
//   engine->Answered();                  // info, once: "... answers again after 41s"
//
// Many tasks may report on one peer (all requests to the API server share one); the first failure after an
// answer starts the outage, the first answer ends it.
//
// The outage of a peer that events are delivered to (a collector) joins DeliveryOutages while it is told:
// what it causes elsewhere is counted there instead of warned about one by one, and told at its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/http/client.h"
#include "core/lasting_failure.h"
#include "core/mutex.h"

namespace fernwick::core::http {

class PeerOutage;

// The outages of the peers that events are delivered to (the collectors) that are being told. What such an
// outage causes elsewhere, and would be warned about once per object, such as a file let go before its
// last lines were acknowledged, is counted here instead while it is told; the counts are told once at the
// outage's end, after its own line.
//
//   if (!DeliveryOutages::Process().Count(&FilesLetGo)) log::Warn().Printf(...);  // not told: as ever
//   ... at the collector's first answer, at info level:
//   "60 files were closed before ... while the collector at https://hec:8088 was unreachable"
class DeliveryOutages {
 public:
  // The text of `count` consequences of one kind ("60 files were closed before ...").
  using Describe = std::string (*)(uint64_t count);

  // The one the collectors' outages join.
  static DeliveryOutages& Process();

  // When an outage is being told, counts one consequence towards it (the first told, when several are) and
  // returns true; otherwise false, and the caller tells the consequence itself.
  bool Count(Describe describe);

 private:
  friend class PeerOutage;
  struct Told {
    const PeerOutage* outage;
    std::vector<std::pair<Describe, uint64_t>> counts;
  };

  void Began(const PeerOutage* outage);
  // `outage` is over (or gone): the texts of what was counted towards it.
  std::vector<std::string> Ended(const PeerOutage* outage);

  Mutex mu_;
  std::vector<Told> told_ FW_GUARDED_BY(mu_);
};

class PeerOutage {
 public:
  static constexpr Duration kDefaultBound = LastingFailure::kDefaultBound;

  // The bound of the outages made without one: kDefaultBound unless SetDefaultBound changed it.
  static Duration DefaultBound();
  // Changes it for the whole process, before any outage is made: tests of the real binary use it to wait
  // seconds for an outage to be told.
  static void SetDefaultBound(Duration bound);

  // An outage of a peer that events are delivered to joins `deliveries` while it is told.
  explicit PeerOutage(std::string peer, Duration bound = DefaultBound(), Clock& clock = SystemClock(),
                      DeliveryOutages* deliveries = nullptr);
  ~PeerOutage();
  PeerOutage(const PeerOutage&) = delete;
  PeerOutage& operator=(const PeerOutage&) = delete;

  // An attempt that began at `began` failed (an attempt that hung counts from its start).
  void Failed(const Error& err, Time began);
  void Failed(const Error& err) { Failed(err, clock_.Now()); }
  void Answered();

  const std::string& peer() const { return peer_; }
  Clock& clock() const { return clock_; }

 private:
  const std::string peer_;
  Clock& clock_;
  DeliveryOutages* const deliveries_;
  Mutex mu_;
  LastingFailure outage_ FW_GUARDED_BY(mu_);
};

// A client that tells `outage` how each of its requests went: no answer at all, an answer of 500 or more,
// or 401 (nothing can be read with the credentials held) counts as the peer being unreachable; any other
// answer as reachable; a request canceled from our side as neither.
std::shared_ptr<Client> ReportingOutages(std::shared_ptr<Client> client, std::shared_ptr<PeerOutage> outage);

// Whether `err`, a request's error, is one that such a client reports as the peer being unreachable: no
// answer (the transfer failed or timed out), an answer of 500 or more, or 401. Whoever retries the request
// leaves these to the outage report, and tells the others (a refusal, an answer it cannot read) itself.
bool CountsAsOutage(const Error& err);

}  // namespace fernwick::core::http
