#include "pipeline/input/kube/watcher/provider.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "core/close_signal.h"
#include "core/log/log.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "core/task.h"
#include "core/timelayout.h"
#include "core/wait_group.h"
#include "pipeline/input/json_member.h"
#include "pipeline/input/kube/client/http/annotations.h"
#include "pipeline/input/kube/client/http/pod_readings.h"
#include "pipeline/input/kube/client/http/pods_stream.h"
#include "pipeline/input/kube/client/watch_stream.h"
#include "pipeline/input/kube/watcher/static_pods.h"

namespace fernwick::pipeline::input::kube::watcher {
namespace {

using namespace std::chrono_literals;
using client::http::ConfigurationReadings;
using client::http::PodReadings;
using client::http::PodsStream;
using pipeline::watcher::Report;

// What an annotation watch keeps of one object.
struct annotationsObject {
  core::Time Timestamp;
  std::string Type;
  std::string UID;
  std::map<std::string, std::string> Annotations;  // kept ones only
};

struct providerSettings {
  std::shared_ptr<client::Client> kClient;
  std::shared_ptr<docker::client::Client> dClient;
  std::shared_ptr<crio::client::Client> cClient;
  std::string nodeName;
  std::string prefix;
  std::vector<AnnotationWatch> watches;
  std::string podLogRoot;
};

// While the configuration resources have never listed, they are listed again after this, doubled after
// each failure up to kLongestRelisting.
constexpr core::Duration kFirstRelisting = 1s;
constexpr core::Duration kLongestRelisting = 16s;

// The renewal period: 5 s and a whole number of seconds from 0 to 19, drawn once per subscription, so that
// the nodes of a cluster do not all renew at the same moment.
core::Duration RenewalPeriod() {
  static std::mutex mu;
  static std::minstd_rand random(std::random_device{}());
  std::lock_guard<std::mutex> lock(mu);
  return 5s + std::chrono::seconds(std::uniform_int_distribution<int>(0, 19)(random));
}

class subscriber final : public pipeline::watcher::Subscriber {
 public:
  subscriber(providerSettings p, std::shared_ptr<PodReadings> readings, core::Clock& clock)
      : p_(std::move(p)),
        clock_(clock),
        identities_(p_.podLogRoot),
        readings_(std::move(readings)),
        relistCanceler_(std::make_shared<core::http::Canceler>()),
        streamStart_(clock.Now()) {}

  ~subscriber() override {
    if (!closing_.load()) (void)Close();
  }

  void Start() {
    createClient();
    start();
  }

  core::Error Close() override {
    if (closing_.exchange(1) != 0) return core::Error();
    updateClose_.Close();
    relistCanceler_->Cancel();
    {
      std::vector<core::Task> closers;
      for (std::unique_ptr<stream>& s : streams_) {
        closers.emplace_back("kube-watch-close", [this, &s] {
          if (core::Error err = s->watch->Close(); !err.ok()) {
            core::log::Warn().Printf("failed to close the stream. {}", err);
          }
          wg_.Done();
        });
      }
      wg_.Wait();
    }
    // Every task of this subscription has ended before it is gone: their loops end at the end of their
    // closed streams, the renewal loop at updateClose_.
    for (std::unique_ptr<stream>& s : streams_) s->task.Join();
    renewal_.Join();
    core::Task relisting;
    {
      core::MutexLock lock(lock_);
      relisting = std::move(relisting_);
    }
    relisting.Join();
    core::MutexLock lock(lock_);
    if (!clientOpen_) return core::Error();
    clientOpen_ = false;
    return client_->Close();
  }

  core::Result<Report> Next() override {
    while (true) {
      if (!deleted_.empty()) {
        Report removed{std::move(deleted_.front()), nullptr};
        deleted_.pop_front();
        identities_.Release(removed.Key);
        return removed;
      }
      std::shared_ptr<PodsStream> current;
      {
        core::MutexLock lock(lock_);
        current = client_;
      }
      if (current == nullptr) return pipeline::watcher::EndOfStream();
      core::Result<client::http::podEvent> next = current->Next();
      if (!relistingStarted_ && readings_->configurations.Wanted()) StartRelisting();
      if (!next.ok()) {
        const core::Error& err = next.error();
        if (client::IsStreamContinue(err)) {
          MarkReplay(err, current->ReplayedWhole(), current->SkippedInReplay());
          continue;
        }
        if (client::IsEndOfStream(err)) {
          if (closing_.load()) return pipeline::watcher::EndOfStream();
          if (!createClient()) return pipeline::watcher::EndOfStream();
          continue;
        }
        return err;
      }
      client::http::podEvent& event = *next;
      client::PodInfo& pod = *event.podInfo;
      std::string replaced = Replaced(event);
      seenPod& seen = podMap_[pod.ID];
      seen.at = clock_.Now();
      seen.namespace_ = pod.Namespace;
      seen.name = pod.Name;
      seen.owners = std::move(event.owners);
      if (core::AsciiLower(event.eventType) != "deleted" && !pod.Containers.empty()) {
        pod.ConfigHash = identities_.Claim(event.metadata, event.nodeName);
        seen.hash = pod.ConfigHash;
        return Report{pod.ID, std::move(event.podInfo), std::move(replaced)};
      }
      identities_.Release(pod.ID);
      return Report{pod.ID, nullptr, std::move(replaced)};
    }
  }

 private:
  struct stream {
    core::Time mark;
    std::unique_ptr<client::WatchStream<annotationsObject>> watch;
    std::map<std::string, annotationsObject> objects;  // by uid; only the stream's task touches it
    core::Task task;
  };

  // A pod as last reported: when, and its name, by which a skipped record may tell of it.
  struct seenPod {
    core::Time at;
    std::string namespace_;
    std::string name;
    std::string hash;  // the config hash it was last reported present by, if any
    std::vector<client::http::OwnerName> owners;  // every owner its chain reached when last converted
  };

  // The API server holds one pod of a namespace and name at a time: a static pod's mirror pod of another
  // uid than the one in the record is gone, whether or not its deletion was seen (the API server makes a
  // mirror pod again when it was deleted, also while no watch is open, and the replay then shows only the
  // new one). Such a pod gives up its hash, for the new one to claim, and its uid is returned: the new pod
  // is set up once its handlers, which read the static pod's files too, have closed.
  std::string Replaced(const client::http::podEvent& event) {
    const client::PodInfo& pod = *event.podInfo;
    if (!event.metadata.Annotations.count(std::string(client::kConfigHashAnnotation))) return std::string();
    for (auto it = podMap_.begin(); it != podMap_.end(); ++it) {
      const seenPod& seen = it->second;
      if (it->first == pod.ID || seen.hash.empty() || seen.namespace_ != pod.Namespace ||
          seen.name != pod.Name) {
        continue;
      }
      std::string uid = it->first;
      core::log::Debug().Printf("pod {} replaces {} ({})", pod.ID, uid, pod.Path);
      podMap_.erase(it);
      identities_.Release(uid);
      return uid;
    }
    return std::string();
  }

  // A new pod watch begins with a replay of every current pod. When the watch before it replayed every pod
  // too, a pod not reported since that watch began is gone, unless that watch skipped a record of it: the
  // pod exists, in a state not known, and keeps what it has. A watch that ended before its replay was whole
  // (at once, with an ERROR record, a broken body or a record of a pod it could not name) proves nothing:
  // marking pods gone after it would tear down and rebuild pipelines of pods that never changed.
  void MarkReplay(const core::Error& err, bool replayed_whole, const std::set<client::ObjectName>& skipped) {
    core::log::Debug().Printf("err stream continue mark - {} pods we know about", podMap_.size());
    for (auto it = podMap_.begin(); replayed_whole && it != podMap_.end();) {
      const seenPod& seen = it->second;
      if (seen.at >= streamStart_) {
        ++it;
      } else if (WasSkipped(skipped, it->first, seen)) {
        core::log::Debug().Printf("keeping {}: its record was skipped", it->first);
        ++it;
      } else {
        core::log::Debug().Printf("adding to deleted, because time is before {} < {}", core::FormatTime(seen.at, core::kRFC3339Nano),
                                  core::FormatTime(streamStart_, core::kRFC3339Nano));
        deleted_.push_back(it->first);
        it = podMap_.erase(it);
      }
    }
    core::log::Debug().Printf("changing streams tart because of {}", err);
    streamStart_ = clock_.Now();
    // The first mark of a subscription comes before any pod: a reading may still serve the pods of the
    // subscription before it.
    if (marked_) ForgetReadingsWithoutPods();
    marked_ = true;
  }

  // The namespaces and owners read are kept for the pods of this node only: one whose last pod has gone is
  // forgotten, and a pod of it that comes later gets it once it reads.
  void ForgetReadingsWithoutPods() {
    std::set<std::string> namespaces;
    std::set<client::http::OwnerName> owners;
    for (const auto& [uid, seen] : podMap_) {
      namespaces.insert(seen.namespace_);
      owners.insert(seen.owners.begin(), seen.owners.end());
    }
    readings_->namespaces.KeepOnly(namespaces);
    readings_->owners.KeepOnly(owners);
  }

  // A skipped record names its pod by uid when its head told one, else by namespace and name.
  static bool WasSkipped(const std::set<client::ObjectName>& skipped, const std::string& uid, const seenPod& pod) {
    return std::any_of(skipped.begin(), skipped.end(), [&](const client::ObjectName& s) {
      return s.uid.empty() ? s.namespace_ == pod.namespace_ && s.name == pod.name : s.uid == uid;
    });
  }

  // Opens a new pods stream, unless the subscription is closing; returns whether it did.
  bool createClient() {
    core::MutexLock lock(lock_);
    if (closing_.load()) return false;
    client_ = client::http::NewPodsStream(p_.kClient, p_.dClient, p_.cClient, p_.nodeName, "", "", p_.prefix,
                                          clock_, readings_);
    clientOpen_ = true;
    return true;
  }

  void start() {
    for (const AnnotationWatch& w : p_.watches) {
      core::log::Debug().Printf("stream for {} - {}", w.Kind, w.APIVersion);
      auto s = std::make_unique<stream>();
      s->mark = clock_.Now();
      s->watch = client::NewStream<annotationsObject>(
          p_.kClient, "", w.Kind, w.APIVersion, {},
          [this](std::string_view record) { return convert(record); }, clock_);
      wg_.Add(1);
      stream* raw = s.get();
      streams_.push_back(std::move(s));
      raw->task = core::Task("kube-annotations", [this, raw] { watchLoop(*raw); });
    }
    if (!p_.watches.empty()) renewal_ = core::Task("kube-renewal", [this] { renewalLoop(); });
  }

  core::Result<annotationsObject> convert(std::string_view record) {
    annotationsObject object;
    std::map<std::string, std::string> annotations;
    nlohmann::json doc;
    core::Error err = ParseJSON(record, &doc);
    if (err.ok()) err = ReadString(doc, "type", &object.Type);
    if (err.ok()) {
      const nlohmann::json* o = Member(doc, "object");
      const nlohmann::json* metadata = o == nullptr ? nullptr : Member(*o, "metadata");
      if (metadata != nullptr) {
        err = ReadString(*metadata, "uid", &object.UID);
        if (err.ok()) err = ReadStringMap(*metadata, "annotations", &annotations);
      }
    }
    if (!err.ok()) {
      core::log::Warn().Printf("failed to unmarshal object. {}", err);
      return err;
    }
    object.Annotations =
        client::http::FilterAnnotations(annotations, p_.kClient->GetConfiguration().AnnotationsSubdomain);
    object.Timestamp = clock_.Now();
    return object;
  }

  void watchLoop(stream& s) {
    while (true) {
      core::Result<annotationsObject> next = s.watch->Next();
      if (!next.ok()) {
        const core::Error& err = next.error();
        if (client::IsEndOfStream(err)) {
          core::log::Debug().Printf("closing stream");
          return;
        }
        if (client::IsStreamContinue(err)) {
          for (auto it = s.objects.begin(); it != s.objects.end();) {
            it = it->second.Timestamp < s.mark ? s.objects.erase(it) : std::next(it);
          }
          s.mark = clock_.Now();
          continue;
        }
        core::log::Warn().Printf("failed while streaming objects. {}", err);
        continue;
      }
      annotationsObject& object = *next;
      core::log::Debug().Printf("object = {}", object.UID);
      if (Differs(s, object)) update_.fetch_add(1);
      s.objects.insert_or_assign(object.UID, std::move(object));
    }
  }

  static bool Differs(const stream& s, const annotationsObject& object) {
    auto stored = s.objects.find(object.UID);
    if (stored == s.objects.end()) {
      core::log::Debug().Printf("could not object - {}", object.UID);
      return true;
    }
    if (stored->second.Annotations.size() != object.Annotations.size()) {
      core::log::Debug().Printf("amount of annotations is different - {}", object.UID);
      return true;
    }
    for (const auto& [key, value] : object.Annotations) {
      auto it = stored->second.Annotations.find(key);
      if (it == stored->second.Annotations.end() || it->second != value) {
        core::log::Debug().Printf("could not find annotation or values is different - {} - {}", object.UID, key);
        return true;
      }
    }
    return false;
  }

  void renewalLoop() {
    const core::Duration period = RenewalPeriod();
    while (!updateClose_.WaitFor(period, clock_)) {
      const int32_t n = update_.load();
      if (n < 1) continue;
      update_.fetch_sub(n);
      core::log::Debug().Printf("recreating the client {}", n);
      Renew();
    }
  }

  // Closes the pods stream, unless it is closed already: the next Next opens a new one, which converts
  // every pod again.
  void Renew() {
    core::MutexLock lock(lock_);
    if (!clientOpen_) return;
    clientOpen_ = false;
    if (core::Error err = client_->Close(); !err.ok()) core::log::Warn().Printf("failed to close client. {}", err);
  }

  // The configuration resources have never listed, and the pods go without them: they are listed again
  // until they do, and then the pods stream is renewed, so that the pods get what they give.
  void StartRelisting() {
    relistingStarted_ = true;
    core::MutexLock lock(lock_);
    if (closing_.load()) return;
    relisting_ = core::Task("kube-relisting", [this] { relistLoop(); });
  }

  void relistLoop() {
    const std::shared_ptr<client::ListWatchClient> lister = p_.kClient->WithCanceler(relistCanceler_);
    core::Duration delay = kFirstRelisting;
    while (!updateClose_.WaitFor(delay, clock_)) {
      switch (readings_->configurations.Relist(*lister)) {
        case ConfigurationReadings::Relisting::kNotWanted:
          return;
        case ConfigurationReadings::Relisting::kListed:
          Renew();
          return;
        case ConfigurationReadings::Relisting::kFailed:
          delay = std::min(delay * 2, kLongestRelisting);
          break;
      }
    }
  }

  const providerSettings p_;
  core::Clock& clock_;
  // Which pods hold a config hash: kept across the subscription's pods streams, told of the pods that go.
  StaticPodIdentities identities_;
  // The namespaces, owners and configuration resources of the pods, as they last read: kept across the
  // subscription's pods streams, and from one subscription to the next, so that one that fails to read
  // while a stream or a subscription is new changes no pod.
  const std::shared_ptr<PodReadings> readings_;
  const std::shared_ptr<core::http::Canceler> relistCanceler_;  // fired by Close

  core::Mutex lock_;
  std::shared_ptr<PodsStream> client_ FW_GUARDED_BY(lock_);
  bool clientOpen_ FW_GUARDED_BY(lock_) = false;
  core::Task relisting_ FW_GUARDED_BY(lock_);

  // Only the task that calls Next touches these.
  std::deque<std::string> deleted_;
  core::Time streamStart_;
  std::map<std::string, seenPod> podMap_;
  bool marked_ = false;  // a new watch has begun in this subscription
  bool relistingStarted_ = false;

  std::atomic<int32_t> closing_{0};
  std::atomic<int32_t> update_{0};
  core::CloseSignal updateClose_;
  std::vector<std::unique_ptr<stream>> streams_;
  core::WaitGroup wg_;
  core::Task renewal_;
};

class provider final : public pipeline::watcher::Provider {
 public:
  provider(providerSettings settings, core::Clock& clock)
      : p_(std::move(settings)), clock_(clock), readings_(std::make_shared<PodReadings>(clock)) {}

  // Subscriptions follow one another: each one's Next runs after the one before has closed.
  std::unique_ptr<pipeline::watcher::Subscriber> OpenSubscriber() override {
    auto s = std::make_unique<subscriber>(p_, readings_, clock_);
    s->Start();
    return s;
  }

 private:
  const providerSettings p_;
  core::Clock& clock_;
  const std::shared_ptr<PodReadings> readings_;
};

}  // namespace

std::shared_ptr<pipeline::watcher::Provider> NewProvider(std::shared_ptr<client::Client> kClient,
                                                         std::shared_ptr<docker::client::Client> dClient,
                                                         std::shared_ptr<crio::client::Client> cClient,
                                                         std::string nodeName, std::string prefix,
                                                         std::vector<AnnotationWatch> watches,
                                                         std::string podLogRoot, core::Clock& clock) {
  return std::make_shared<provider>(
      providerSettings{std::move(kClient), std::move(dClient), std::move(cClient), std::move(nodeName),
                       std::move(prefix), std::move(watches), std::move(podLogRoot)},
      clock);
}

}  // namespace fernwick::pipeline::input::kube::watcher
