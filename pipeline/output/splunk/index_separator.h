// SplunkIndexSeparator: one HEC writer per target index, so that every batch holds events of one index.
// Writers are made when the first event of an index arrives and closed once they have been idle for the
// clean period and hold no event (never the writer under the empty index). All of them share the separator's client and
// settings; each writer's id is the separator's id followed by index="<index>".
//
// A publish that blocks on one writer's full queue holds no lock: other indexes go on, and so do the making
// and the cleaning of writers.
#pragma once

#include <memory>

#include "core/result.h"
#include "pipeline/output/splunk/settings.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::output::splunk {

// Makes and starts the writers of the default index and, when it is another one, of the default metrics
// index. cleanPeriod of 0 or less: writers stay until Close. Never fails.
core::Result<std::shared_ptr<Output>> NewSplunkIndexSeparator(WriterSettings settings,
                                                              core::Duration cleanPeriod);

}  // namespace fernwick::pipeline::output::splunk
