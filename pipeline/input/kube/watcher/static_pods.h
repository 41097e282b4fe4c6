// Which pods are known by their config hash rather than their uid. The kubelet runs a static pod under the
// hash of its manifest: its log folder, volumes and cgroup are named by the hash, and the API server holds
// only a mirror pod of it, with its own uid. Everything a pod record says can be written by whoever creates
// pods (the hash and mirror annotations, and owner references, Node ones included, uid and all), so a record
// alone never earns a pod the hash's paths. The kubelet's own files do: it keeps the log folder
// <namespace>_<name>_<uid> of every pod it runs below the pod log root, and for a static pod that uid is the
// hash. A pod of another name or namespace that copies the hash finds no such folder; and the API server
// lets only one pod at a time hold a namespace and name.
//
// On top of that no two pods share a hash: the first to claim it keeps it until it is gone, and a second is
// known by its uid, with one warning naming both. (A mirror pod the API server made again, of the same
// namespace and name, is no second pod: the pod watcher knows the one before is gone, and releases it
// first.)
//
//   StaticPodIdentities identities("/var/log/pods");
//   pod->ConfigHash = identities.Claim(record.Metadata, record.NodeName);   // "" or the hash
//   ... the pod is gone: identities.Release(uid);
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/mutex.h"
#include "pipeline/input/kube/client/http/pod_record.h"

namespace fernwick::pipeline::input::kube::watcher {

class StaticPodIdentities {
 public:
  // pod_log_root: the folder of the kubelet's pod log folders; empty: every pod is known by its uid.
  explicit StaticPodIdentities(std::string pod_log_root);

  // The config hash the pod is known by, or "" (its uid). A pod earns its hash when its own annotations hold
  // the hash (32 lower-case hexadecimal digits) and a mirror annotation equal to it, it is owned by the Node
  // it runs on, the kubelet keeps the log folder of its namespace, name and hash, and no other pod holds the
  // hash. A pod that no longer earns its hash gives it up.
  std::string Claim(const client::http::RecordMetadata& pod, const std::string& node_name);

  // Gives up the hash the pod `uid` holds, if any.
  void Release(const std::string& uid);

 private:
  bool vouched(const client::http::RecordMetadata& pod, const std::string& node_name,
               const std::string& hash) const;
  void releaseLocked(const std::string& uid) FW_REQUIRES(mu_);

  struct Holder {
    std::string uid;
    std::string pod;  // name/namespace, for the warning
  };

  const std::string root_;
  core::Mutex mu_;
  std::map<std::string, Holder> holders_ FW_GUARDED_BY(mu_);                  // by hash
  std::map<std::string, std::string> held_ FW_GUARDED_BY(mu_);                // hash by holder's uid
  std::set<std::pair<std::string, std::string>> refused_ FW_GUARDED_BY(mu_);  // (hash, uid) warned about
};

}  // namespace fernwick::pipeline::input::kube::watcher
