/*
 * Decides whether a pod goes by its manifest hash or by its uid. Claim judges the record and looks
 * at the disk before it takes the lock, then settles under the lock who holds the hash. holders_
 * (by hash) and held_ (by uid) are two views of the same claims and must change together, while
 * refused_ remembers which pairs were warned about. Release ends a pod's claim once it is gone.
 */
#include "pipeline/input/kube/watcher/static_pods.h"

#include <sys/stat.h>

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "pipeline/input/kube/client/http/rest_path.h"
#include "pipeline/input/kube/client/pod_info.h"

namespace fernwick::pipeline::input::kube::watcher {
namespace {

using client::http::CheckName;
using client::http::CheckNamespace;
using client::http::OwnerReference;
using client::http::RecordMetadata;

// How the kubelet writes a manifest's hash: the MD5 sum in lower-case hexadecimal digits.
bool IsConfigHash(std::string_view value) {
  if (value.size() != 32) return false;
  for (char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const std::string* Annotation(const RecordMetadata& pod, std::string_view key) {
  auto it = pod.Annotations.find(std::string(key));
  return it == pod.Annotations.end() ? nullptr : &it->second;
}

bool OwnedByNode(const RecordMetadata& pod, const std::string& node_name) {
  for (const OwnerReference& ref : pod.OwnerReferences) {
    if (ref.Kind == "Node" && ref.APIVersion == "v1" && ref.Name == node_name) return true;
  }
  return false;
}

// A folder itself, not a link to one: a link is no evidence of what the kubelet made.
bool IsFolder(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

StaticPodIdentities::StaticPodIdentities(std::string pod_log_root) : root_(std::move(pod_log_root)) {}

// The record is checked first, so the disk is touched only when everything in it agrees. The hash
// must pass the format check because it becomes the end of a folder name: kube-system, etcd-node-1
// and hash H lead to kube-system_etcd-node-1_H below root_.
bool StaticPodIdentities::vouched(const RecordMetadata& pod, const std::string& node_name,
                                  const std::string& hash) const {
  if (root_.empty() || node_name.empty() || !IsConfigHash(hash)) return false;
  const std::string* mirror = Annotation(pod, client::kConfigMirrorAnnotation);
  if (mirror == nullptr || *mirror != hash || !OwnedByNode(pod, node_name)) return false;
  if (!CheckNamespace(pod.Namespace).ok() || !CheckName(pod.Name).ok()) return false;
  return IsFolder(core::filepath::Join(root_, pod.Namespace + "_" + pod.Name + "_" + hash));
}

std::string StaticPodIdentities::Claim(const RecordMetadata& pod, const std::string& node_name) {
  const std::string* hash = Annotation(pod, client::kConfigHashAnnotation);
  const bool earned = hash != nullptr && vouched(pod, node_name, *hash);
  core::MutexLock lock(mu_);
  // A failed claim also drops a hash won earlier, so the pod does not keep it from others.
  if (!earned) {
    releaseLocked(pod.UID);
    return std::string();
  }
  auto held = held_.find(pod.UID);
  // held_ has room for one hash per uid: overwriting it without this release would leave the old
  // holders_ entry with nothing to remove it.
  if (held != held_.end() && held->second != *hash) releaseLocked(pod.UID);  // a new manifest
  // An existing holder is left as it is, so `claimed` is false both for a rival and for the holder
  // asking again; the uid tells them apart.
  auto [holder, claimed] = holders_.try_emplace(*hash, Holder{pod.UID, pod.Name + "/" + pod.Namespace});
  if (claimed || holder->second.uid == pod.UID) {
    held_[pod.UID] = *hash;
    return *hash;
  }
  if (refused_.emplace(*hash, pod.UID).second) {
    core::log::Warn().Printf(
        "pod {} (uid {}) claims the config hash {} that pod {} (uid {}) holds; it is known by its uid",
        pod.Name + "/" + pod.Namespace, pod.UID, *hash, holder->second.pod, holder->second.uid);
  }
  return std::string();
}

void StaticPodIdentities::Release(const std::string& uid) {
  core::MutexLock lock(mu_);
  releaseLocked(uid);
}

void StaticPodIdentities::releaseLocked(const std::string& uid) {
  std::string hash;
  if (auto held = held_.find(uid); held != held_.end()) {
    // Copied before the erase, since the refusals below still need it. It stays empty for a uid
    // that holds nothing.
    hash = held->second;
    held_.erase(held);
    holders_.erase(hash);
  }
  // Its refusals are over; and whoever was refused the hash it gave up may claim it now (a new refusal is
  // told again).
  std::erase_if(refused_, [&](const std::pair<std::string, std::string>& refusal) {
    return refusal.second == uid || (!hash.empty() && refusal.first == hash);
  });
}

}  // namespace fernwick::pipeline::input::kube::watcher
