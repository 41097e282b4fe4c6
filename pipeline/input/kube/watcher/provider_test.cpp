#include "pipeline/input/kube/watcher/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>

#include "core/task.h"
#include "pipeline/input/kube/client/http/client.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "testing/call_log.h"
#include "testing/occurrences.h"
#include "testing/fake_kube_api.h"
#include "testing/pipeline_fakes.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::kube::watcher {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using fakes::Eventually;
using testing::FakeKubeApi;
namespace fake = testing::kube;
namespace w = pipeline::watcher;

// A pipeline stand-in that writes how it was closed.
class JournalCloser final : public StreamCloser {
 public:
  JournalCloser(std::string name, testing::CallLog& journal) : name_(std::move(name)), journal_(journal) {}
  core::Error RequestClose(bool drain) override {
    journal_.Add((drain ? "drain " : "close ") + name_);
    return {};
  }
  void AwaitClosed() override {}

 private:
  std::string name_;
  testing::CallLog& journal_;
};

// One handler per pod, named by the pod's name and its merged "fernwick.dev/index" annotation.
class PodFactory final : public w::Factory {
 public:
  explicit PodFactory(testing::CallLog& journal) : journal_(journal) {}
  core::Result<std::unique_ptr<w::Handler>> Create(const w::ObjectPtr& object) override {
    const auto* pod = dynamic_cast<const client::PodInfo*>(object.get());
    if (pod == nullptr) return core::Error("not a pod");
    auto index = pod->Metadata.Annotations.find("fernwick.dev/index");
    const std::string name = pod->Name + " " + (index == pod->Metadata.Annotations.end() ? "-" : index->second);
    journal_.Add("create " + name);
    return w::HandlerFrom(name, {std::make_shared<JournalCloser>(name, journal_)}, nullptr);
  }
  std::string_view Name() const override { return "pods"; }

 private:
  testing::CallLog& journal_;
};

class PodProviderTest : public ::testing::Test {
 protected:
  PodProviderTest() : api_(dir_.path()) {
    client::KubernetesAPIConfiguration conf;
    conf.NodeName = "node-1";
    conf.Product = "kubetest";
    conf.Prefix = "kubernetes_";
    conf.ListLimit = 100;
    conf.Timeout = std::chrono::seconds(20);
    kube_ = client::http::NewKubernetesAPIClient(api_.url(), conf, api_.token_file(), api_.ca_file(), "test/1.0",
                                                 std::chrono::minutes(5))
                .value();
    api_.Put(fake::Namespace("default"));
  }

  std::unique_ptr<w::Watcher> Start(std::shared_ptr<w::Provider> provider, core::Clock& clock = core::SystemClock()) {
    return w::New("kubetest_watcher", std::move(provider), std::nullopt, {std::make_shared<PodFactory>(journal_)},
                  clock)
        .value();
  }

  // The journal from entry `from` on, once it holds `n` entries there.
  std::vector<std::string> Since(size_t from, size_t n) {
    EXPECT_TRUE(Eventually([&] { return journal_.Entries().size() >= from + n; }))
        << ::testing::PrintToString(journal_.Entries());
    std::vector<std::string> all = journal_.Entries();
    return std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(std::min(from, all.size())), all.end());
  }

  static std::string Pod(const std::string& name, const std::string& id, std::map<std::string, std::string> annotations = {},
                         const std::string& ip = "10.244.0.5", std::vector<fake::Owner> owners = {}) {
    std::vector<fake::Container> containers;
    containers.push_back({.id = id.empty() ? "" : "docker://" + id});
    return fake::Pod({.name = name, .pod_ip = ip, .annotations = std::move(annotations), .owners = std::move(owners),
                      .containers = containers});
  }

  // The subscription's next report; an error when none comes within 30 s.
  static core::Result<w::Report> NextOf(w::Subscriber& subscriber) {
    std::future<core::Result<w::Report>> pending =
        std::async(std::launch::async, [&] { return subscriber.Next(); });
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      (void)subscriber.Close();  // ends the Next
    }
    return pending.get();
  }

  // The subscription's next report told: the pod's name, its "fernwick.dev/index" ("-" without one) and
  // what `more` tells of it; "-" and the key of a pod removed; the error's message.
  static std::string Told(w::Subscriber& subscriber,
                          const std::function<std::string(const client::PodInfo&)>& more = nullptr) {
    core::Result<w::Report> got = NextOf(subscriber);
    if (!got.ok()) return std::string(got.error().message());
    const auto* p = dynamic_cast<const client::PodInfo*>(got->Object.get());
    if (p == nullptr) return "-" + got->Key;
    auto index = p->Metadata.Annotations.find("fernwick.dev/index");
    return p->Name + " " + (index == p->Metadata.Annotations.end() ? "-" : index->second) + (more ? more(*p) : "");
  }

  // A client of the fake whose every lookup asks: it keeps no answer.
  std::shared_ptr<client::Client> Uncached() {
    return client::http::NewKubernetesAPIClient(api_.url(), kube_->GetConfiguration(), api_.token_file(),
                                                api_.ca_file(), "test/1.0", core::Duration::zero())
        .value();
  }

  // The mirror pod kube-system/etcd-node-1 of a static pod of node-1, as the API server holds it, with the
  // kubelet's pod log folder of the static pod below pod_logs_.
  std::string Mirror(const std::string& uid, const std::string& container = "docker://m") {
    std::filesystem::create_directories(pod_logs_ + "/kube-system_etcd-node-1_" + kHash);
    return fake::Pod({.namespace_ = "kube-system",
                      .name = "etcd-node-1",
                      .uid = uid,
                      .annotations = kMirrorAnnotations,
                      .owners = kNodeOwner,
                      .containers = {{.id = container}}});
  }

  static constexpr char kHash[] = "0123456789abcdef0123456789abcdef";
  const std::map<std::string, std::string> kMirrorAnnotations = {{"kubernetes.io/config.hash", kHash},
                                                                 {"kubernetes.io/config.mirror", kHash}};
  const std::vector<fake::Owner> kNodeOwner = {
      {.kind = "Node", .name = "node-1", .uid = "uid-node-1", .api_version = "v1"}};

  testing::TempDir dir_;
  FakeKubeApi api_;
  std::shared_ptr<client::Client> kube_;
  testing::CallLog journal_;
  const std::string pod_logs_ = dir_.Path("pods");
};

TEST_F(PodProviderTest, FollowsTheNodesPodsRebuildingOnlyWhatChanged) {
  api_.Put(Pod("a", "aaaa"));
  api_.Put(Pod("pending", ""));
  api_.Put(fake::Pod({.name = "b", .node = "node-2", .containers = {{.id = "docker://bbbb"}}}));
  std::unique_ptr<w::Watcher> watcher = Start(NewProvider(kube_, nullptr, nullptr, "node-1", "kubernetes_", {}));
  EXPECT_THAT(Since(0, 1), ElementsAre("create a -"));

  // A new IP is no reason to rebuild; a pod whose container starts is set up.
  api_.Put(Pod("a", "aaaa", {}, "10.244.0.9"));
  api_.Put(Pod("pending", "pppp"));
  EXPECT_THAT(Since(1, 1), ElementsAre("create pending -"));

  // A changed annotation rebuilds; a deleted pod drains.
  api_.Put(Pod("a", "aaaa", {{"fernwick.dev/index", "web"}}, "10.244.0.9"));
  EXPECT_THAT(Since(2, 2), ElementsAre("close a -", "create a web"));
  api_.Delete("v1", "Pod", "default", "a");
  EXPECT_THAT(Since(4, 1), ElementsAre("drain a web"));

  // The server ends the watch: the replay of unchanged pods rebuilds nothing.
  api_.EndWatches();
  ASSERT_TRUE(Eventually([&] { return api_.WatchesOpened("pods") >= 2 && api_.OpenWatches("pods") == 1; }));
  api_.Put(Pod("c", "cccc"));
  EXPECT_THAT(Since(5, 1), ElementsAre("create c -"));

  // A pod deleted while no watch is open misses the next replay and is drained at the mark after it.
  api_.CutNextChange();
  api_.Delete("v1", "Pod", "default", "pending");
  ASSERT_TRUE(Eventually([&] { return api_.WatchesOpened("pods") >= 3 && api_.OpenWatches("pods") == 1; }));
  api_.EndWatches();
  EXPECT_THAT(Since(6, 1), ElementsAre("drain pending -"));

  EXPECT_TRUE(watcher->Close().ok());
  EXPECT_THAT(Since(7, 1), ElementsAre("close c -"));
}

TEST_F(PodProviderTest, WatchesThatEndBeforeTheirReplayTakeNoPodForGone) {
  api_.Put(Pod("a", "aaaa"));
  api_.Put(Pod("b", "bbbb"));
  std::unique_ptr<w::Watcher> watcher =
      Start(NewProvider(kube_, nullptr, nullptr, "node-1", "kubernetes_", {}));
  EXPECT_THAT(Since(0, 2), ElementsAre("create a -", "create b -"));
  auto reopened = [&](size_t watches) {
    return Eventually([&] { return api_.WatchesOpened("pods") >= watches && api_.OpenWatches("pods") == 1; });
  };

  // Two watches in a row that end at once, then two that bring only an ERROR record (410, then 500), each
  // between whole replays: no pod is taken for gone, so nothing is torn down or built again.
  api_.EmptyWatches(2);
  api_.EndWatches();
  ASSERT_TRUE(reopened(4));
  api_.ErrorWatches(1, 410);
  api_.EndWatches();
  ASSERT_TRUE(reopened(6));
  api_.ErrorWatches(2, 500);
  api_.EndWatches();
  ASSERT_TRUE(reopened(9));
  api_.EndWatches();
  ASSERT_TRUE(reopened(10));
  api_.Put(Pod("c", "cccc"));
  EXPECT_THAT(Since(2, 1), ElementsAre("create c -"));
  EXPECT_TRUE(watcher->Close().ok());
}

TEST_F(PodProviderTest, ARecordSkippedInEveryReplayKeepsItsOwnPodAndNoOtherPod) {
  // A pod record that does not decode (a start time that is no time), named no better than the cut head of
  // a record over the size limit may be: by namespace and name alone (its uid cut off), or not at all.
  const auto undecodable = [](std::string pod, const std::string& name, bool drop_name) {
    std::vector<std::pair<std::string, std::string>> changes = {
        {"2024-05-01T10:00:05Z", "not a time"}, {"\"uid\":\"uid-pod-default-" + name + "\"", "\"uid\":\"\""}};
    if (drop_name) changes.emplace_back("\"name\":\"" + name + "\"", "\"name\":\"\"");
    for (const auto& [from, to] : changes) {
      const size_t at = pod.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) pod.replace(at, from.size(), to);
    }
    return pod;
  };
  api_.Put(Pod("a", "aaaa"));
  api_.Put(Pod("bent", "bbbb"));
  api_.Put(Pod("gone", "gggg"));
  std::unique_ptr<w::Subscriber> subscriber =
      NewProvider(kube_, nullptr, nullptr, "node-1", "kubernetes_", {})->OpenSubscriber();
  std::vector<std::string> reports;
  // The next report: the pod's name, or "-" and its name when it is gone.
  const auto next = [&] {
    std::future<core::Result<w::Report>> pending = std::async(std::launch::async, [&] { return subscriber->Next(); });
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      (void)subscriber->Close();  // ends the Next
      reports.emplace_back("still waiting");
    }
    core::Result<w::Report> got = pending.get();
    if (!got.ok()) return reports.emplace_back(got.error().message());
    const std::string name = got->Key.substr(std::string("uid-pod-default-").size());
    return reports.emplace_back(got->Object == nullptr ? "-" + name : name);
  };
  for (int i = 0; i < 3; i++) next();

  // From now on every record of "bent" is skipped. A pod deleted while no watch is open is reported gone at
  // the mark after the next replay; "bent", skipped in it, is not.
  api_.Put(undecodable(Pod("bent", "bbbb"), "bent", false));
  api_.CutNextChange();
  api_.Delete("v1", "Pod", "default", "gone");
  next();  // the replay of the watch opened after the cut
  api_.EndWatches();
  next();
  next();
  api_.Put(Pod("c", "cccc"));
  next();
  EXPECT_THAT(reports, ElementsAre("a", "bent", "gone", "a", "-gone", "a", "c"));

  // A record in the replay that names no pod: nothing is taken for gone after it, as long as it is there.
  reports.clear();
  api_.Put(undecodable(Pod("nameless", "nnnn"), "nameless", true));
  api_.CutNextChange();
  api_.Delete("v1", "Pod", "default", "c");
  next();
  api_.EndWatches();
  next();
  // Once it is deleted (its deletion record names nothing either), the next replay is whole again, and "c"
  // is reported gone at the mark after it.
  api_.Delete("v1", "Pod", "default", "");
  api_.EndWatches();
  next();
  api_.EndWatches();
  next();
  next();
  EXPECT_THAT(reports, ElementsAre("a", "a", "a", "-c", "a"));
  EXPECT_TRUE(subscriber->Close().ok());
}

TEST_F(PodProviderTest, AnAnnotationChangeOfAWatchedOwnerRenewsThePods) {
  core::ManualClock clock;
  const core::Time start = clock.Now();
  api_.Put(fake::Workload("Deployment", "default", "shop", {}, {{"fernwick.dev/index", "v1"}}));
  api_.Put(fake::Workload("ReplicaSet", "default", "shop-1", {{.kind = "Deployment", .name = "shop"}}));
  api_.Put(Pod("p", "pppp", {}, "10.244.0.5", {{.name = "shop-1"}}));
  std::unique_ptr<w::Watcher> watcher = Start(
      NewProvider(kube_, nullptr, nullptr, "node-1", "kubernetes_", {{"Deployment", "apps/v1"}}, "", clock),
      clock);
  EXPECT_THAT(Since(0, 1), ElementsAre("create p v1"));
  ASSERT_TRUE(api_.WaitWatches(1, "deployments"));

  // The renewal task is the only one that waits on the clock; its first deadline tells its period.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  const core::Duration period = *clock.Deadlines().begin() - start;
  ASSERT_GE(period, std::chrono::seconds(5));
  ASSERT_LE(period, std::chrono::seconds(24));
  int ticks = 0;
  // Ticks until the pods watch has been opened `n` times.
  auto renew_until = [&](size_t n) {
    for (int i = 0; i < 20 && api_.WatchesOpened("pods") < n; i++) {
      ticks++;
      clock.Set(start + period * ticks);
      ASSERT_TRUE(clock.AwaitDeadline(start + period * (ticks + 1)));
      Eventually([&] { return api_.WatchesOpened("pods") >= n; }, std::chrono::seconds(1));
    }
    ASSERT_GE(api_.WatchesOpened("pods"), n);
  };
  // The annotation watch's first replay counts as a change: the pods stream is renewed once, and the
  // replayed pod, unchanged, keeps its handler.
  renew_until(2);
  api_.Put(Pod("q", "qqqq"));
  EXPECT_THAT(Since(1, 1), ElementsAre("create q -"));

  api_.Put(fake::Workload("Deployment", "default", "shop", {}, {{"fernwick.dev/index", "v2"}}));
  renew_until(3);
  EXPECT_THAT(Since(2, 2), ElementsAre("close p v1", "create p v2"));
  EXPECT_TRUE(watcher->Close().ok());
}

TEST_F(PodProviderTest, WithoutANodeEveryPodIsReportedAndADeletionHasNoObject) {
  api_.Put(Pod("a", "aaaa"));
  api_.Put(fake::Pod({.name = "b", .node = "node-2", .containers = {{.id = "docker://bbbb"}}}));
  std::unique_ptr<w::Subscriber> subscriber =
      NewProvider(kube_, nullptr, nullptr, "", "kubernetes_", {})->OpenSubscriber();
  std::set<std::string> keys;
  while (keys.size() < 2) {
    core::Result<w::Report> next = subscriber->Next();
    ASSERT_TRUE(next.ok()) << next.error().message();
    ASSERT_NE(next->Object, nullptr);
    keys.insert(next->Key);
  }
  EXPECT_THAT(keys, ElementsAre("uid-pod-default-a", "uid-pod-default-b"));
  api_.Delete("v1", "Pod", "default", "b");
  core::Result<w::Report> removed = subscriber->Next();
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->Key, "uid-pod-default-b");
  EXPECT_EQ(removed->Object, nullptr);
  EXPECT_TRUE(subscriber->Close().ok());
  EXPECT_TRUE(w::IsEndOfStream(subscriber->Next().error()));
  EXPECT_TRUE(w::IsEndOfStream(subscriber->Next().error()));
}

// The hash is a mirror pod's name for its paths only where the kubelet's own pod log folder vouches for it:
// its annotations and owner reference can be copied by any pod.
TEST_F(PodProviderTest, OnlyAMirrorPodOfThisNodeIsKnownByItsConfigHash) {
  api_.Put(fake::Namespace("kube-system"));
  api_.Put(fake::Namespace("evil"));
  api_.Put(Mirror("uid-mirror"));
  api_.Put(fake::Pod({.namespace_ = "evil",
                      .name = "copy",
                      .uid = "uid-copy",
                      .annotations = kMirrorAnnotations,
                      .owners = kNodeOwner,
                      .containers = {{.id = "docker://c"}}}));
  api_.Put(fake::Pod({.namespace_ = "evil",
                      .name = "other-node",
                      .uid = "uid-other",
                      .annotations = kMirrorAnnotations,
                      .owners = {{.kind = "Node", .name = "node-2", .api_version = "v1"}},
                      .containers = {{.id = "docker://o"}}}));
  std::unique_ptr<w::Subscriber> subscriber =
      NewProvider(kube_, nullptr, nullptr, "node-1", "kubernetes_", {}, pod_logs_)->OpenSubscriber();
  std::map<std::string, std::string> ids;  // by pod name
  for (int i = 0; i < 3; i++) {
    core::Result<w::Report> next = NextOf(*subscriber);
    ASSERT_TRUE(next.ok()) << next.error().message();
    const auto* pod = dynamic_cast<const client::PodInfo*>(next->Object.get());
    ASSERT_NE(pod, nullptr);
    ids[pod->Name] = pod->GetID();
  }
  EXPECT_TRUE(subscriber->Close().ok());
  EXPECT_EQ(ids, (std::map<std::string, std::string>{
                     {"etcd-node-1", kHash}, {"copy", "uid-copy"}, {"other-node", "uid-other"}}));
}

// The API server makes a static pod's mirror pod again, under a new uid, when it is deleted: the new one is
// the static pod as much as the one before, and replaces it, whether the deletion was seen or came while no
// watch was open (the replay then shows the new one only).
TEST_F(PodProviderTest, AMirrorPodMadeAgainTakesTheHashOverFromTheOneItReplaces) {
  api_.Put(fake::Namespace("kube-system"));
  api_.Put(Mirror("uid-1"));
  std::unique_ptr<w::Subscriber> subscriber =
      NewProvider(kube_, nullptr, nullptr, "node-1", "kubernetes_", {}, pod_logs_)->OpenSubscriber();
  // The next report: its key, what it replaces, and the identity of its pod ("-" when it has none).
  const auto next = [&]() -> std::string {
    core::Result<w::Report> got = NextOf(*subscriber);
    if (!got.ok()) return std::string(got.error().message());
    const auto* pod = dynamic_cast<const client::PodInfo*>(got->Object.get());
    return got->Key + " replaces " + (got->Replaces.empty() ? "-" : got->Replaces) + " as " +
           (pod == nullptr ? "-" : pod->GetID());
  };
  ::testing::internal::CaptureStderr();
  std::vector<std::string> reports = {next()};

  // Deleted and made again while the watch looks on.
  api_.Delete("v1", "Pod", "kube-system", "etcd-node-1");
  reports.push_back(next());
  api_.Put(Mirror("uid-2"));
  reports.push_back(next());

  // Deleted and made again while no watch is open: the replay of the next one shows only the new pod.
  api_.EndWatches();
  ASSERT_TRUE(Eventually([&] { return api_.OpenWatches("pods") == 0; }));
  api_.Delete("v1", "Pod", "kube-system", "etcd-node-1");
  api_.Put(Mirror("uid-3"));
  reports.push_back(next());
  // The pod it replaced is gone for good: the next replay reports the new pod alone, nothing removed.
  api_.EndWatches();
  reports.push_back(next());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(subscriber->Close().ok());

  const std::string hash = kHash;
  EXPECT_THAT(reports, ElementsAre("uid-1 replaces - as " + hash, "uid-1 replaces - as -",
                                   "uid-2 replaces uid-1 as " + hash, "uid-3 replaces uid-2 as " + hash,
                                   "uid-3 replaces - as " + hash));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("claims the config hash")));
}

// A namespace that has read gives its pods what it last gave them while its lookups fail, in a new pods
// stream or subscription too, so that nothing about them changes; it is kept only while a pod of it is on
// the node: one that comes after its last pod went gets it once it reads again.
TEST_F(PodProviderTest, PodsKeepTheLastReadingOfTheirNamespaceWhileItsLookupsFail) {
  // Every lookup asks, but one that failed, which is kept for 6.4 s on `clock`.
  std::shared_ptr<client::Client> uncached = Uncached();
  core::ManualClock clock;
  const std::string path = "/api/v1/namespaces/shop";
  api_.Put(fake::Namespace("shop", {{"fernwick.dev/index", "shop-idx"}}));
  const auto pod = [](const std::string& name, const std::string& namespace_ = "shop") {
    return fake::Pod({.namespace_ = namespace_, .name = name, .containers = {{.id = "docker://" + name}}});
  };
  api_.Put(pod("a"));
  api_.Put(pod("b"));
  std::shared_ptr<w::Provider> provider = NewProvider(uncached, nullptr, nullptr, "node-1", "kubernetes_", {}, "", clock);
  std::unique_ptr<w::Subscriber> subscriber = provider->OpenSubscriber();
  // The next report, with whether the pod has its namespace's fields.
  const auto next = [&] {
    return Told(*subscriber, [](const client::PodInfo& p) { return p.NamespaceFields ? " fields" : " -"; });
  };
  std::vector<std::string> reports = {next(), next()};

  // Every lookup fails: the replay, and the first of a new subscription, bring the pods as they were.
  api_.FailNext(503, 1000000, path);
  api_.EndWatches();
  reports.push_back(next());
  reports.push_back(next());
  const size_t failed = api_.RequestsTo(path).size();
  EXPECT_TRUE(subscriber->Close().ok());
  subscriber = provider->OpenSubscriber();
  reports.push_back(next());
  reports.push_back(next());
  EXPECT_EQ(api_.RequestsTo(path).size(), failed + 1);  // the new subscription asked, and failed

  // The pods of the namespace go; a pod of another comes. The namespace is forgotten once they have been
  // missing from a whole replay; a pod of it that comes then gets nothing of it until it reads.
  api_.Delete("v1", "Pod", "shop", "a");
  api_.Delete("v1", "Pod", "shop", "b");
  api_.Put(pod("c", "default"));
  reports.push_back(next());
  reports.push_back(next());
  reports.push_back(next());
  for (int replay = 0; replay < 2; replay++) {
    clock.Advance(std::chrono::seconds(1));
    api_.EndWatches();
    reports.push_back(next());
  }
  reports.push_back(next());
  reports.push_back(next());
  api_.Put(pod("d"));
  reports.push_back(next());
  clock.Advance(std::chrono::seconds(10));  // past the failure kept
  api_.ClearFaults();
  api_.EndWatches();
  reports.push_back(next());
  reports.push_back(next());
  EXPECT_TRUE(subscriber->Close().ok());

  EXPECT_THAT(reports, ElementsAre("a shop-idx fields", "b shop-idx fields",                   // read
                                   "a shop-idx fields", "b shop-idx fields",                   // failing
                                   "a shop-idx fields", "b shop-idx fields",                   // new subscription
                                   "-uid-pod-shop-a", "-uid-pod-shop-b", "c - fields",        // the pods go
                                   "c - fields",                                              // a replay
                                   "-uid-pod-shop-a", "-uid-pod-shop-b", "c - fields",        // they are gone
                                   "d - -",                                                   // forgotten
                                   "c - fields", "d shop-idx fields"));                       // read again
}

// An owner that has read gives its pods what it last gave them while its lookups fail, whatever the
// failure but a 404, in a new subscription too and when the subscription's close ends a lookup, so that
// nothing about them changes. A 404 says it is gone: its pods get its name only. It is kept only while a pod
// of it is on the node: one that comes after its last pod went gets it once it reads.
TEST_F(PodProviderTest, PodsKeepTheLastReadingOfTheirOwnersWhileTheirLookupsFail) {
  std::shared_ptr<client::Client> uncached = Uncached();  // every lookup asks
  core::ManualClock clock;
  const std::string owners = "/apis/apps/v1/namespaces/default/";
  api_.Put(fake::Workload("Deployment", "default", "web", {}, {{"fernwick.dev/index", "dep-idx"}}));
  api_.Put(fake::Workload("ReplicaSet", "default", "web-rs", {{.kind = "Deployment", .name = "web"}}));
  const auto pod = [](const std::string& name) { return Pod(name, name, {}, "10.244.0.5", {{.name = "web-rs"}}); };
  api_.Put(pod("a"));
  std::shared_ptr<w::Provider> provider = NewProvider(uncached, nullptr, nullptr, "node-1", "kubernetes_", {}, "", clock);
  std::unique_ptr<w::Subscriber> subscriber = provider->OpenSubscriber();
  // The next report, with whether the pod has the ReplicaSet's id and the Deployment's labels.
  const auto next = [&] {
    return Told(*subscriber, [](const client::PodInfo& p) {
      return std::string(p.Metadata.Fields->Find("kubernetes_replicaset_id") ? " rs" : " -") +
             (p.Metadata.Fields->Find("kubernetes_deployment_labels") ? " dep" : " -");
    });
  };
  std::vector<std::string> reports = {next()};

  // Replays while every owner lookup fails, each for another cause.
  for (int status : {503, 429, 500, 403}) {
    const size_t asked = api_.RequestsTo(owners).size();
    api_.FailNext(status, 1000000, owners);
    api_.EndWatches();
    reports.push_back(next());
    EXPECT_EQ(api_.RequestsTo(owners).size(), asked + 2) << status;  // both asked, and failed
    api_.ClearFaults();
  }
  // A new subscription while they fail.
  api_.FailNext(503, 1000000, owners);
  EXPECT_TRUE(subscriber->Close().ok());
  subscriber = provider->OpenSubscriber();
  reports.push_back(next());
  api_.ClearFaults();

  // The Deployment is answered 404, then fails otherwise: gone, its reading is too.
  api_.FailNext(404, 1, owners + "deployments/web");
  api_.EndWatches();
  reports.push_back(next());
  api_.FailNext(503, 1000000, owners + "deployments/web");
  api_.EndWatches();
  reports.push_back(next());
  api_.ClearFaults();
  api_.EndWatches();
  reports.push_back(next());

  // The pod goes; another, without owners, comes. The owners are forgotten once the pod has been missing
  // from a whole replay; a pod of theirs that comes then gets their names only until they read.
  api_.Delete("v1", "Pod", "default", "a");
  api_.Put(Pod("c", "cccc"));
  reports.push_back(next());
  reports.push_back(next());
  for (int replay = 0; replay < 2; replay++) {
    clock.Advance(std::chrono::seconds(1));
    api_.EndWatches();
    reports.push_back(next());
  }
  reports.push_back(next());
  api_.FailNext(503, 1000000, owners);
  api_.Put(pod("d"));
  reports.push_back(next());
  api_.ClearFaults();
  api_.EndWatches();
  reports.push_back(next());
  reports.push_back(next());

  // A lookup that the subscription's close ends (as at the daemon's stop) changes nothing either: the pod
  // converted comes as it was.
  const size_t asked = api_.RequestsTo(owners).size();
  api_.StallNext(1, owners);
  api_.EndWatches();
  EXPECT_EQ(next(), "c - - -");  // the replay brings c, then d, whose lookup hangs
  std::future<core::Result<w::Report>> stalled = std::async(std::launch::async, [&] { return subscriber->Next(); });
  ASSERT_TRUE(Eventually([&] { return api_.RequestsTo(owners).size() > asked; }));
  EXPECT_TRUE(subscriber->Close().ok());
  const core::Result<w::Report> last = stalled.get();
  ASSERT_TRUE(last.ok()) << last.error().message();
  ASSERT_NE(last->Object, nullptr) << last->Key;
  const auto& p = dynamic_cast<const client::PodInfo&>(*last->Object);
  EXPECT_EQ(p.Name, "d");
  EXPECT_THAT(p.Metadata.Annotations, ::testing::Contains(::testing::Pair("fernwick.dev/index", "dep-idx")));
  EXPECT_NE(p.Metadata.Fields->Find("kubernetes_deployment_labels"), nullptr) << p.Name;

  EXPECT_THAT(reports, ElementsAre("a dep-idx rs dep",                                      // read
                                   "a dep-idx rs dep", "a dep-idx rs dep",                  // 503, 429
                                   "a dep-idx rs dep", "a dep-idx rs dep",                  // 500, 403
                                   "a dep-idx rs dep",                                      // new subscription
                                   "a - rs -", "a - rs -",                                  // 404, then 503
                                   "a dep-idx rs dep",                                      // read again
                                   "-uid-pod-default-a", "c - - -",                         // the pod goes
                                   "c - - -",                                               // a replay
                                   "-uid-pod-default-a", "c - - -",                         // it is gone
                                   "d - - -",                                               // forgotten
                                   "c - - -", "d dep-idx rs dep"));                         // read again
}

// Configuration resources that cannot be listed when the pods stream opens: the pods come without them, and
// they are listed again, one second later and then twice as long after each failure up to 16 s, until they
// list; then the pods come again with what they give. The failure is told once and its end once. Once they
// have listed, a listing that fails as a new stream opens leaves the pods with the last list, and is not
// made again; a 404 is an answer: there are none.
TEST_F(PodProviderTest, ConfigurationResourcesAreListedAgainUntilTheyListAndThenTheLastListIsKept) {
  core::ManualClock clock;
  const std::string path = "/apis/fernwick.dev/v1/configurations";
  api_.Put(R"({"apiVersion":"fernwick.dev/v1","kind":"configuration","metadata":{"name":"all",)"
           R"("annotations":{"fernwick.dev/index":"cfg-idx"}},"spec":{}})");
  api_.Put(Pod("a", "aaaa"));
  std::shared_ptr<w::Provider> provider = NewProvider(kube_, nullptr, nullptr, "node-1", "kubernetes_", {}, "", clock);
  std::unique_ptr<w::Subscriber> subscriber;
  const auto next = [&] { return Told(*subscriber); };

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const std::vector<core::Duration> pauses = {1s, 2s, 4s, 8s, 16s, 16s};
  api_.FailNext(503, static_cast<int>(pauses.size()), path);  // the stream's listing and all but the last retry
  subscriber = provider->OpenSubscriber();
  std::vector<std::string> reports = {next()};
  // Each retry waits its pause on `clock`, from the last listing on.
  size_t retries = 0;
  for (core::Time at = clock.Now(); retries < pauses.size() && clock.AwaitDeadline(at + pauses[retries], 30s);) {
    clock.Advance(pauses[retries]);
    at += pauses[retries++];
  }
  reports.push_back(next());  // the pods stream, renewed
  const size_t listed = api_.RequestsTo(path).size();
  EXPECT_TRUE(subscriber->Close().ok());

  // Listed once: a new subscription whose listing fails keeps the list, and does not list again.
  api_.FailNext(503, 1000000, path);
  subscriber = provider->OpenSubscriber();
  reports.push_back(next());
  clock.Advance(std::chrono::minutes(1));
  api_.EndWatches();
  reports.push_back(next());
  EXPECT_TRUE(subscriber->Close().ok());
  const size_t listed_again = api_.RequestsTo(path).size();
  api_.ClearFaults();
  api_.FailNext(404, 1, path);
  subscriber = provider->OpenSubscriber();
  reports.push_back(next());
  EXPECT_TRUE(subscriber->Close().ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(retries, pauses.size());
  EXPECT_EQ(listed, pauses.size() + 1);
  EXPECT_EQ(listed_again, listed + 1);
  EXPECT_THAT(reports, ElementsAre("a -", "a cfg-idx", "a cfg-idx", "a cfg-idx", "a -"));
  const std::string failed = "failed to get fernwick.dev configurations. request failed (status = 503";
  // At first, and once more for the new subscription's listing after it had listed.
  EXPECT_EQ(testing::Occurrences(err, failed), 2u) << err;
  EXPECT_THAT(err, ::testing::HasSubstr("failed to get fernwick.dev configurations. request failed (status = 404"));
  EXPECT_EQ(testing::Occurrences(out, "fernwick.dev configurations list again after 47s\n"), 1u) << out;
}

TEST_F(PodProviderTest, CloseEndsEveryTaskOfTheSubscriptionBeforeItReturns) {
  api_.Put(Pod("a", "aaaa"));
  const int64_t before = core::Task::Running();
  std::unique_ptr<w::Subscriber> subscriber =
      NewProvider(kube_, nullptr, nullptr, "node-1", "kubernetes_", {{"Deployment", "apps/v1"}, {"Namespace", "v1"}})
          ->OpenSubscriber();
  // Two annotation watches, the renewal task and the pods stream's cache cleaner.
  EXPECT_EQ(core::Task::Running(), before + 4);
  ASSERT_TRUE(subscriber->Next().ok());
  ASSERT_TRUE(api_.WaitWatches(3));
  EXPECT_TRUE(subscriber->Close().ok());
  // Nothing of the subscription may still run once Close has returned: it is destroyed right after.
  EXPECT_EQ(core::Task::Running(), before);
  subscriber.reset();
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::watcher
