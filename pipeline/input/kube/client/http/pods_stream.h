// The pods stream: the API server's pod watch turned into PodInfo values that already carry what the
// collectors need: pod, owner and namespace fields, the annotations merged from the pod, its owners, its
// namespace and the configuration resources, its volumes, and per container its runtime, ID, process id,
// state and resource figures.
//
//   std::unique_ptr<PodsStream> pods = NewPodsStream(kube, docker, crio, "node-1", "", "", "kubernetes_");
//   core::Result<podEvent> next = pods->Next();   // ErrStreamContinue when a new watch (a replay) begins
//   ... from another task: pods->Close();          // a waiting Next ends with ErrEndOfStream
#pragma once

#include <memory>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/input/crio/client/client.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/input/kube/client/http/owner_readings.h"
#include "pipeline/input/kube/client/http/pod_readings.h"
#include "pipeline/input/kube/client/http/pod_record.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/kube/client/watch_record.h"

namespace fernwick::pipeline::input::kube::client::http {

// One converted watch record.
struct podEvent {
  std::string eventType;  // as sent: "ADDED", "MODIFIED", "DELETED"
  // Its own until it is handed on: whoever decides what the pod is known by (ConfigHash) says so here.
  std::shared_ptr<PodInfo> podInfo;
  // What the record says of the pod itself, which decides that: its metadata (every annotation and owner
  // reference as sent) and its node.
  RecordMetadata metadata;
  std::string nodeName;
  // Every owner its chain reached, read or not: what the owner readings are to keep while it is there.
  std::vector<OwnerName> owners;
};

class PodsStream {
 public:
  virtual ~PodsStream() = default;
  // Closes the watch, then the stream's cache; safe from another task while Next waits.
  virtual core::Error Close() = 0;
  // The next pod; the watch stream's ErrStreamContinue and ErrEndOfStream pass through.
  virtual core::Result<podEvent> Next() = 0;
  // After ErrStreamContinue: whether the watch before the new one handed out every pod but those it
  // skipped, and which pods it skipped (WatchStream).
  virtual bool ReplayedWhole() const = 0;
  virtual const std::set<ObjectName>& SkippedInReplay() const = 0;
};

// The owners followed from one pod at most: a longer chain is cut with a warning.
inline constexpr int kMaxOwnerDepth = 16;

// A stream of the pods that match every non-empty filter (node, pod name, namespace). The runtime clients
// may be absent (no process ids then). Every pod comes known by its uid (ConfigHash empty). The
// configuration resources are listed, and the watch opened, by the first Next, where Close can abandon
// them. It never fails.
//
// Each namespace and owner that reads, and each listing of the configuration resources that succeeds, is
// written to `readings`. A pod whose namespace or owner lookup fails (other than an owner's 404: it is gone)
// gets that namespace or owner as `readings` last knew it (nothing when it never read), and a failed listing
// leaves the stream with the last list. Given, they outlive the stream; absent, the stream keeps its own.
std::unique_ptr<PodsStream> NewPodsStream(std::shared_ptr<Client> kClient,
                                          std::shared_ptr<docker::client::Client> dClient,
                                          std::shared_ptr<crio::client::Client> cClient,
                                          const std::string& node_name, const std::string& pod_name,
                                          const std::string& namespace_, std::string prefix,
                                          core::Clock& clock = core::SystemClock(),
                                          std::shared_ptr<PodReadings> readings = nullptr);

}  // namespace fernwick::pipeline::input::kube::client::http
