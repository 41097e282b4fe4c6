// The scrape input: the pipeline input of one Prometheus target. Each time the pipeline polls it after a
// pause it fetches the target once and hands out one event per sample, then "no data" until the next
// interval. The message carries the value ("v=..."), for counters also the increase since the previous
// scrape and the seconds between the two samples ("d=... s=..."), and for samples of summaries and
// histograms the count of their family ("c=..."); the fields name the metric, its type, optionally its help
// text, and each label ("metric_label_<name>").
//
//   std::shared_ptr<Input> in = NewPrometheusInput(client, url, annotations, 60s, fields, false);
//   FW_ASSIGN_OR_RETURN(auto pipeline, builder.SetInput(in).Build());
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/http/client.h"
#include "core/http/url.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/prometheus/limits.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::prometheus {

// client: performs the requests with its own headers, TLS settings and time-out. annotations: Type
// "prometheus" when empty. interval: the pause between scrapes, and the base of the counter-state expiry
// (series not seen for two intervals are forgotten). fields: the base fields, copied here. withHelp: add
// "metric_help". Close does not interrupt a scrape: a scrape under way ends with "exhausted". owner: the
// pod the target belongs to, named in the error of a redirect the client left unfollowed.
std::shared_ptr<Input> NewPrometheusInput(std::shared_ptr<core::http::ClientBase> client, core::http::URL url,
                                          EventAnnotations annotations, core::Duration interval,
                                          const EventFields& fields, bool withHelp, ParserLimits limits = {},
                                          core::Clock& clock = core::SystemClock(), std::string owner = {});

}  // namespace fernwick::pipeline::input::prometheus
