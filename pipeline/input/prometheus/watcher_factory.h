// The pod-annotation factory of the pod watcher ("prometheus_auto"): pods announce their Prometheus
// endpoints through annotations (the pod-level Definition::Prometheus, one entry per endpoint), and every
// entry of a pod whose host-network flag matches the factory's mode becomes one scrape pipeline of the pod's
// IP address. A main instance scrapes the host-network pods of its node, an add-on instance every pod that is
// not on the host network.
//
//   std::shared_ptr<watcher::Factory> f = NewFactory(builder, "kubernetes", kube, 3s, annotations, 60s,
//                                                    false, EventFields(), /*hostNetwork=*/true);
//
// What a pod's annotations may ask for: the schemes http and https only; redirects are followed only to the
// pod's own address and port (any other is a failed scrape with a warning naming the pod), so credentials
// travel nowhere else; the password shows in no log line, pipeline name or event.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::prometheus {

// builder: every scrape pipeline is built from it (with its output). product: the environment type, which
// names the node fields ("<product>_node_name", "_node_id", "_node_labels") and the default source
// "/<product>/<pod uid>". kubeClient: the pods' nodes are looked up through a cache of its own, closed with
// the factory. timeout: of each scrape request (zero: the HTTP client's default). annotations: Type and
// Index of the events, unless an entry names its own. interval and includeHelp: the defaults of entries that
// set none. fields: the fields every pod's events start from. hostNetwork: the pods served.
std::shared_ptr<watcher::Factory> NewFactory(PipelineBuilder builder, std::string product,
                                             std::shared_ptr<kube::client::Client> kubeClient,
                                             core::Duration timeout, EventAnnotations annotations,
                                             core::Duration interval, bool includeHelp,
                                             const EventFields& fields, bool hostNetwork,
                                             core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::prometheus
