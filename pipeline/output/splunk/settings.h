// The settings of a Splunk HEC writer, as the output set-up reads them from a Splunk section.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/http/client.h"
#include "core/http/peer_outage.h"
#include "core/http/url.h"

namespace fernwick::pipeline::output::splunk {

// What the writer does with messages for an index that the collector does not know (answer code 7).
enum class IncorrectIndexBehavior : int {
  kRedirectToDefault = 0,  // send them to the default index
  kDrop = 1,               // drop them
  kRetry = 2,              // post the unchanged batch again after a wait
};

struct WriterSettings {
  // Shared with the other writers of one section; its configured headers carry the token and the channel.
  std::shared_ptr<core::http::Client> client;
  // Shared with them too: the collector's outage, told once however many writers retry (absent: none told).
  std::shared_ptr<core::http::PeerOutage> outage;
  core::http::URL postPath;                // path of the event endpoint, resolved against the client's URL
  std::optional<core::http::URL> ackPath;  // path of the acknowledgement endpoint
  bool ackEnabled = false;                 // wait for indexer acknowledgement after each accepted post
  core::Duration ackTimeout{};             // limit of one acknowledgement wait
  core::Duration sendFrequency{};          // ticker period and age limit of a batch; must be positive
  int64_t sendBytes = 0;                   // batch size in bytes that posts the batch
  int64_t sendEvents = 0;                  // message count that posts the batch; 0 or less: no limit
  IncorrectIndexBehavior incorrectIndexBehavior = IncorrectIndexBehavior::kRedirectToDefault;
  bool accurateEstimate = false;    // measure the batch after every message instead of estimating it
  int gzipCompressionLevel = 0;     // 0: no compression; else gzip at that level (-1: zlib's default)
  std::string id;                   // start of every log line of the writer; empty: a new ID64
  std::string defaultIndex;         // index of events without one
  std::string defaultMetricsIndex;  // with it, metric events become one message per value, sent there
  core::Clock* clock = &core::SystemClock();  // batch timers, retry waits and acknowledgement polling
};

}  // namespace fernwick::pipeline::output::splunk
