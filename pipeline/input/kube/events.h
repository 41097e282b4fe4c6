// The Kubernetes events input: every v1 event of the cluster, one pipeline event per watch record, whose
// message is the record ({"type": ..., "object": <the v1 event>}) exactly as the API server sent it.
//
//   FW_ASSIGN_OR_RETURN(std::shared_ptr<pipeline::Input> in,
//                       NewKubeEventsInput("", "", "", host, "", fields, kube, namespaces, ttl, "kubernetes",
//                                          "splunk", table));
//
// Routing starts from the given annotations (sourcetype "<product>_events" and source "/<product>" when
// empty) and, for an event in a namespace, takes that namespace's event settings (index, source, type, host,
// output, disabled). Events are acknowledged with the AckID "kube-events": the time of the last acknowledged
// one is the mark below which replayed records are not sent again (events_mark.h).
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/database/table.h"
#include "core/result.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/input/kube/namespaces.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::kube {

// mark_table: where the mark is kept across restarts; absent: in memory only. Never fails.
core::Result<std::shared_ptr<Input>> NewKubeEventsInput(std::string source, std::string type, std::string index,
                                                        std::string host, std::string output,
                                                        const EventFields& fields,
                                                        std::shared_ptr<client::ListWatchClient> client,
                                                        NamespaceLookup namespaces, core::Duration metadata_ttl,
                                                        std::string product, std::string default_output,
                                                        std::shared_ptr<core::database::Table> mark_table,
                                                        core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::kube
