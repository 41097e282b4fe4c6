// The global watcher: keeps the process's IP resolver filled with the addresses of every pod, service and
// node of the cluster, so that socket tables can name the peers of connections. Three cluster-wide watches
// (v1 pods, services, nodes) run on a task each; every record stores or deletes entries as it is decoded.
//
//   std::unique_ptr<GlobalWatcher> watcher = NewGlobalWatcher(kube, instance.IPResolver);
//   ...
//   watcher->Close();   // at shutdown; the tasks end as their streams do
//
// Names stored: "Pod: <name> (<namespace>)", "Service (ClusterIP): <name> (<namespace>)",
// "Service (LoadBalancerIP): ...", "Service (ExternalIP): ...", "Service (Ingress - <hostname>): ...",
// "Node: <name> (<address type>)". ADDED and MODIFIED records store, DELETED records delete.
#pragma once

#include <memory>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/input/system/netsockettable/ip_resolver.h"

namespace fernwick::pipeline::input::kube {

class GlobalWatcher {
 public:
  virtual ~GlobalWatcher() = default;
  // Ends the three watches; each task logs "done with <stream>" and ends. Never fails. Destroying the
  // watcher closes it and waits for its tasks.
  virtual core::Error Close() = 0;
};

// Opens the three watches and starts their tasks before it returns.
std::unique_ptr<GlobalWatcher> NewGlobalWatcher(std::shared_ptr<client::ListWatchClient> client,
                                                std::shared_ptr<system::netsockettable::IPResolver> resolver,
                                                core::Clock& clock = core::SystemClock());

// What one watch record of each kind does to the resolver. An error (the record does not decode) changes
// nothing; the stream then opens a new watch, whose replay brings the resolver up to date.
core::Error ApplyPodRecord(std::string_view record, system::netsockettable::IPResolver& resolver);
core::Error ApplyServiceRecord(std::string_view record, system::netsockettable::IPResolver& resolver);
core::Error ApplyNodeRecord(std::string_view record, system::netsockettable::IPResolver& resolver);

}  // namespace fernwick::pipeline::input::kube
