/*
 * Runs a real PodsStream, over a real HTTP client, against a fake API server whose objects each
 * test sets up, and checks the pods that come out. A test puts its objects, opens a stream, reads
 * until it has seen enough differently named pods, then compares fields, annotations, containers,
 * warnings or the requests the server counted. Changes made while a stream is open reach it as
 * further watch records, and ending the watches makes the server replay what it holds. The order
 * of setup matters: client settings are changed before the client is built, and faults are queued
 * before the pod change whose conversion should meet them. Some warnings and counters belong to
 * the process, so tests compare differences or clear what is remembered first.
 */
#include "pipeline/input/kube/client/http/pods_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/metrics/metrics.h"
#include "pipeline/input/crio/client/http/client.h"
#include "pipeline/input/kube/client/http/client.h"
#include "pipeline/input/kube/client/watch_stream.h"
#include "pipeline/input/label_budget.h"
#include "testing/fake_crio.h"
#include "testing/fake_kube_api.h"
#include "testing/occurrences.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testing::FakeKubeApi;
namespace kube = testing::kube;

// The scheme is 9 characters long and 64 digits follow it. The check that the ID comes without its
// scheme relies on this when it cuts with substr(9).
constexpr char kDockerID[] = "docker://1111111111111111111111111111111111111111111111111111111111111111";

// A field that is absent reads as "<missing>" instead of crashing the test, so the same comparison
// can also assert that a field is not there.
std::string Text(const EventFields& fields, const std::string& name) {
  const FieldValue* v = fields.Find(name);
  return v == nullptr ? "<missing>" : v->String();
}

// Gives an empty list both for an absent field and for one that holds no list of texts, so an
// expectation of an empty list could not tell the two apart.
std::vector<std::string> Texts(const EventFields& fields, const std::string& name) {
  const FieldValue* v = fields.Find(name);
  return v == nullptr || v->texts() == nullptr ? std::vector<std::string>{} : *v->texts();
}

// Holds the fake server and the settings that each client is built from. A test that needs other
// settings changes conf_ before it calls NewClient or Open. Streams are locals of the test bodies,
// so they are gone before the server, the directory and the clock are destroyed.
class PodsStreamTest : public ::testing::Test {
 protected:
  PodsStreamTest() : api_(dir_.path()) {
    conf_.NodeName = "node-1";
    conf_.Product = "kubetest";
    conf_.Prefix = "kubernetes_";
    conf_.ListLimit = 100;
    conf_.Timeout = std::chrono::seconds(10);
  }

  // With a cache of answers that keeps each for `cache_ttl`; with zero, every lookup asks.
  std::shared_ptr<Client> NewClient(core::Duration cache_ttl = std::chrono::minutes(5)) {
    auto client =
        NewKubernetesAPIClient(api_.url(), conf_, api_.token_file(), api_.ca_file(), "test/1.0", cache_ttl);
    EXPECT_TRUE(client.ok()) << client.error().message();
    return *client;
  }

  // Builds a new client on each call, so a second stream in the same test starts with nothing
  // cached. There is no Docker client, and the node is the one non-empty filter.
  std::unique_ptr<PodsStream> Open(std::shared_ptr<crio::client::Client> crio = nullptr) {
    return NewPodsStream(NewClient(), nullptr, std::move(crio), "node-1", "", "", "kubernetes_", clock_);
  }

  // The next `n` pods, skipping the marks of new watches.
  static std::map<std::string, podEvent> Read(PodsStream& stream, size_t n) {
    // Counts distinct pod names, not records: a pod that comes twice replaces its earlier event
    // and the loop goes on. Asking for more names than the server will send therefore leaves Next
    // waiting. An error other than the mark of a new watch ends the loop early with fewer than n
    // pods, and the caller's at() then throws.
    std::map<std::string, podEvent> pods;
    while (pods.size() < n) {
      core::Result<podEvent> next = stream.Next();
      if (!next.ok()) {
        EXPECT_TRUE(IsStreamContinue(next.error())) << next.error().message();
        if (!IsStreamContinue(next.error())) break;
        continue;
      }
      // std::move is only a cast, so the name used as the key is read while the event still owns
      // its podInfo; the assignment that empties it comes after.
      pods[next->podInfo->Name] = std::move(*next);
    }
    return pods;
  }

  // Declared before api_, which is constructed from its path: members are initialised in the order
  // of declaration, whatever the constructor lists.
  testing::TempDir dir_;
  FakeKubeApi api_;
  KubernetesAPIConfiguration conf_;
  // Stands still until a test advances it, so time limits kept by this clock pass at a chosen
  // point and not because a run was slow.
  core::ManualClock clock_;
};

// Follows one pod through two levels of owners (ReplicaSet, then Deployment) and another through a
// Job to its CronJob. The same annotation key is put at several levels with different values, so
// the value that comes out tells which level won.
TEST_F(PodsStreamTest, PodsCarryTheirOwnersNamespaceAndContainersAndOnlyThisNodesPodsCome) {
  // Selects the annotations that become event fields. "team/owner" passes it and "unrelated.io/x"
  // does not, while the fernwick.dev/ settings reach Metadata.Annotations without matching it. The
  // matchers below compare whole lists, so a stray annotation would fail them.
  conf_.AnnotationsFilters = {core::Regexp::Compile("^team/").value()};
  api_.Put(kube::Namespace("web", {{"fernwick.dev/index", "ns-index"},
                                   {"fernwick.dev/source", "ns-source"},
                                   {"team/owner", "bob"},
                                   {"unrelated.io/x", "1"}}));
  // The index is set on the Deployment, the ReplicaSet and the namespace, the host on the
  // Deployment alone and the source on the namespace alone. The merged result can then show both
  // who wins a conflict and that nothing from a farther level is lost.
  api_.Put(kube::Workload("Deployment", "web", "shop", {},
                          {{"fernwick.dev/index", "deploy-index"}, {"fernwick.dev/host", "deploy-host"}}));
  api_.Put(kube::Workload("ReplicaSet", "web", "shop-5d8f", {{.kind = "Deployment", .name = "shop"}},
                          {{"fernwick.dev/index", "rs-index"}}));
  api_.Put(kube::Workload("CronJob", "web", "nightly"));
  api_.Put(kube::Workload("Job", "web", "nightly-28", {{.kind = "CronJob", .name = "nightly", .api_version = "batch/v1"}}));
  // An owner given by name alone comes out as a ReplicaSet of apps/v1, which is why the Job
  // further down has to state its kind and API version.
  api_.Put(kube::Pod({.namespace_ = "web",
                      .name = "shop-5d8f-x",
                      .labels = {{"app", "shop"}},
                      .annotations = {{"fernwick.dev/app--logs-index", "pod-app"}, {"team/lead", "ann"}},
                      .owners = {{.name = "shop-5d8f"}},
                      .containers = {{.id = kDockerID, .limits = {{"CPU", "500m"}, {"memory", "128Mi"}}}}}));
  api_.Put(kube::Pod({.namespace_ = "web",
                      .name = "nightly-28-y",
                      .owners = {{.kind = "Job", .name = "nightly-28", .api_version = "batch/v1"}},
                      .containers = {{.id = "containerd://abc", .running = false}}}));
  api_.Put(kube::Pod({.namespace_ = "web", .name = "elsewhere", .node = "node-2"}));

  std::unique_ptr<PodsStream> stream = Open();
  std::map<std::string, podEvent> pods = Read(*stream, 2);
  ASSERT_EQ(pods.size(), 2u);

  const PodInfo& shop = *pods.at("shop-5d8f-x").podInfo;
  EXPECT_EQ(pods.at("shop-5d8f-x").eventType, "ADDED");
  EXPECT_EQ(shop.ID, "uid-pod-web-shop-5d8f-x");
  // The path is the pod's name first and its namespace second, the same order in which the
  // warnings name a pod.
  EXPECT_EQ(shop.Path, "shop-5d8f-x/web");
  EXPECT_EQ(shop.NodeName, "node-1");
  const EventFields& f = *shop.Metadata.Fields;
  const std::map<std::string, std::string> expected_fields = {
      {"kubernetes_namespace", "web"},           {"kubernetes_pod_name", "shop-5d8f-x"},
      {"kubernetes_pod_ip", "10.244.0.5"},       {"kubernetes_pod_id", "uid-pod-web-shop-5d8f-x"},
      {"kubernetes_node_name", "node-1"},        {"kubernetes_host_ip", "192.168.0.10"},
      {"kubernetes_replicaset_name", "shop-5d8f"}, {"kubernetes_replicaset_id", "uid-replicaset-shop-5d8f"},
      {"kubernetes_deployment_name", "shop"},    {"kubernetes_deployment_id", "uid-deployment-shop"}};
  for (const auto& [name, value] : expected_fields) EXPECT_EQ(Text(f, name), value) << name;
  EXPECT_THAT(Texts(f, "kubernetes_pod_labels"), UnorderedElementsAre("app=shop"));
  EXPECT_THAT(Texts(f, "kubernetes_pod_annotations"), UnorderedElementsAre("team/lead=ann"));
  EXPECT_THAT(Texts(f, "kubernetes_deployment_labels"), UnorderedElementsAre("app=shop"));
  EXPECT_THAT(Texts(f, "kubernetes_namespace_labels"), UnorderedElementsAre("kubernetes.io/metadata.name=web"));
  EXPECT_THAT(Texts(f, "kubernetes_namespace_annotations"), UnorderedElementsAre("team/owner=bob"));
  // The pod's own keys first, then the ReplicaSet's over its Deployment's, then the namespace's.
  EXPECT_EQ(shop.Metadata.Annotations, (std::map<std::string, std::string>{
                                           {"fernwick.dev/app--logs-index", "pod-app"},
                                           {"fernwick.dev/index", "rs-index"},
                                           {"fernwick.dev/host", "deploy-host"},
                                           {"fernwick.dev/source", "ns-source"}}));
  EXPECT_EQ(*shop.GetContainerConfiguration("app").Logs.Index, "pod-app");

  ASSERT_EQ(shop.Containers.size(), 1u);
  const ContainerInfo& app = shop.Containers.begin()->second;
  EXPECT_EQ(app.Runtime, "docker");
  EXPECT_EQ(app.ID, std::string(kDockerID).substr(9));
  EXPECT_EQ(app.State, "Running");
  // "500m" is 500 thousandths of a CPU, so 0.5; "128Mi" is 128 * 1024 * 1024 = 134217728 bytes.
  EXPECT_EQ(app.Limits.CPU, 0.5);
  EXPECT_EQ(app.Limits.Memory, 128.0 * 1024 * 1024);
  EXPECT_EQ(app.Pid, 0);  // no Docker client
  EXPECT_EQ(Text(*app.Fields, "kubernetes_container_name"), "app");
  EXPECT_EQ(Text(*app.Fields, "kubernetes_container_id"), app.ID);
  EXPECT_EQ(Text(*app.Fields, "kubernetes_container_image"), "registry.local/app:1.0");
  EXPECT_EQ(Text(*app.Fields, "kubernetes_deployment_name"), "shop");
  EXPECT_EQ(Text(*app.StatFields, "kubernetes_container_id"), app.ID);
  // Two separate objects: a field added to the one must not turn up in the other.
  EXPECT_NE(app.Fields.get(), app.StatFields.get());
  EXPECT_EQ(Text(f, "kubernetes_container_name"), "<missing>");  // the pod's fields stay the pod's

  const PodInfo& nightly = *pods.at("nightly-28-y").podInfo;
  EXPECT_EQ(Text(*nightly.Metadata.Fields, "kubernetes_job_name"), "nightly-28");
  EXPECT_EQ(Text(*nightly.Metadata.Fields, "kubernetes_cronjob_name"), "nightly");
  EXPECT_EQ(Text(*nightly.Metadata.Fields, "kubernetes_cronjob_id"), "uid-cronjob-nightly");
  ASSERT_EQ(nightly.Containers.count("abc"), 1u);
  EXPECT_EQ(nightly.Containers.at("abc").Runtime, "containerd");
  EXPECT_EQ(nightly.Containers.at("abc").State, "Terminated");
  EXPECT_TRUE(nightly.IsStopped());

  // Only this node's pods are watched: a change elsewhere never comes, the next record is this node's.
  api_.Put(kube::Pod({.namespace_ = "web", .name = "elsewhere", .node = "node-2", .pod_ip = "10.0.0.9"}));
  api_.Put(kube::Pod({.namespace_ = "web", .name = "late", .containers = {}}));
  core::Result<podEvent> next = stream->Next();
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->podInfo->Name, "late");
  EXPECT_TRUE(next->podInfo->Containers.empty());
  ASSERT_FALSE(api_.RequestsTo("/api/v1/pods").empty());
  // The selector's own "=" travels as %3D, because a plain one separates a query parameter from
  // its value. Decoded, the filter reads spec.nodeName=node-1.
  EXPECT_THAT(api_.RequestsTo("/api/v1/pods").front().query, HasSubstr("fieldSelector=spec.nodeName%3Dnode-1"));

  api_.Delete("v1", "Pod", "web", "late");
  next = stream->Next();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->eventType, "DELETED");
  EXPECT_TRUE(stream->Close().ok());
  // Next on a stream that is already closed gives the end of the stream at once and does not wait.
  EXPECT_TRUE(IsEndOfStream(stream->Next().error()));
}

// Uses one handwritten pod with five volumes, an init container and two containers to check which
// volumes are kept, which containers mount them, and where the process id comes from.
TEST_F(PodsStreamTest, VolumesInitContainersAndRuntimePids) {
  const std::string crio_id(64, 'c');
  testing::FakeCrio crio(dir_.path() + "/crio.sock");
  // The process id is not part of the pod's record. 4242 can reach the init container only by way
  // of the CRI-O client, looked up by this container ID.
  crio.PutContainer(crio_id, testing::FakeCrio::ContainerRecord("k8s_init", 4242, "/var/log/x.log"));
  std::shared_ptr<crio::client::Client> crio_client =
      crio::client::http::NewClient("unix://" + dir_.path() + "/crio.sock", std::chrono::seconds(5)).value();
  api_.Put(kube::Namespace("default"));
  // The statuses list "side" before "app", while the spec lists them the other way round. Spec and
  // status must therefore be joined by container name: joined by position, "app" would lose its
  // CPU request of 250m and its volume mounts. Of the five volumes, the hostPath of type File and
  // the configMap are expected to be left out, which leaves three.
  api_.Put(R"({"apiVersion":"v1","kind":"Pod",
    "metadata":{"name":"vols","namespace":"default","uid":"uid-vols"},
    "spec":{"nodeName":"node-1",
      "volumes":[{"name":"data","emptyDir":{}},{"name":"host","hostPath":{"path":"/srv","type":"DirectoryOrCreate"}},
                 {"name":"file","hostPath":{"path":"/etc/x","type":"File"}},
                 {"name":"claim","persistentVolumeClaim":{"claimName":"db-data"}},{"name":"cfg","configMap":{"name":"c"}}],
      "initContainers":[{"name":"init","volumeMounts":[{"name":"data"},{"name":"file"}]}],
      "containers":[{"name":"app","resources":{"requests":{"cpu":"250m","memory":"bogus"}},
                     "volumeMounts":[{"name":"data"},{"name":"claim"}]},{"name":"side"}]},
    "status":{"phase":"Running","podIP":"10.1.1.1",
      "initContainerStatuses":[{"name":"init","image":"i","imageID":"i","containerID":"cri-o://)" +
           crio_id + R"(","state":{"terminated":{"exitCode":0,"finishedAt":"2024-05-01T10:00:01Z"}}}],
      "containerStatuses":[{"name":"side","image":"s","containerID":""},
                           {"name":"app","image":"a","imageID":"a","containerID":"docker://aaaa","restartCount":2,
                            "state":{"waiting":{"reason":"CrashLoopBackOff"}}}]}})");
  api_.Put(kube::PersistentVolumeClaim("default", "db-data", "pv-123"));

  std::unique_ptr<PodsStream> stream = Open(crio_client);
  std::map<std::string, podEvent> pods = Read(*stream, 1);
  const PodInfo& pod = *pods.at("vols").podInfo;

  ASSERT_EQ(pod.Containers.size(), 2u);  // "side" has not started
  const ContainerInfo& init = pod.Containers.at(crio_id);
  EXPECT_EQ(init.Runtime, "cri-o");
  EXPECT_EQ(init.Pid, 4242);
  EXPECT_EQ(init.State, "Terminated");
  const ContainerInfo& app = pod.Containers.at("aaaa");
  EXPECT_EQ(app.State, "Waiting");
  EXPECT_EQ(app.RestartCount, 2);
  // "250m" is 250 / 1000 = 0.25. The memory request beside it does not parse, and that must not
  // cost the container its CPU figure.
  EXPECT_EQ(app.Requests.CPU, 0.25);
  EXPECT_EQ(app.Requests.Memory, 0);  // did not parse: left out

  EXPECT_THAT(pod.Volumes, ::testing::SizeIs(3));
  EXPECT_EQ(pod.Volumes.count("file") + pod.Volumes.count("cfg"), 0u);
  // The order is part of the check: the init container's ID comes before that of the regular
  // container. "host" is kept although no container mounts it.
  EXPECT_EQ(pod.Volumes.at("data").Containers, (std::vector<std::string>{crio_id, "aaaa"}));
  EXPECT_EQ(pod.Volumes.at("host").HostPath, "/srv");
  const VolumeInfo& claim = pod.Volumes.at("claim");
  EXPECT_EQ(claim.PVCClaimName, "db-data");
  EXPECT_EQ(claim.PVCNamespace, "default");
  // The stream gives just the name of the claim. The name of the volume bound to it stays empty
  // until EnsureVolumeInfo looks the claim up, which it can do through a const reference and with
  // a client other than the stream's.
  EXPECT_EQ(claim.PVCName, "");
  std::shared_ptr<Client> lister = NewClient();
  ASSERT_TRUE(claim.EnsureVolumeInfo(*lister).ok());
  EXPECT_EQ(claim.PVCName, "pv-123");
  EXPECT_EQ(claim.PVCStorageClass, "standard");
  // A volume without a claim has nothing to look up and still answers with success, so a caller
  // need not check the kind of volume first.
  EXPECT_TRUE(pod.Volumes.at("data").EnsureVolumeInfo(*lister).ok());
  EXPECT_TRUE(stream->Close().ok());
}

// Three pods, three ways for the walk up the owners to stop: a name already passed, the depth
// limit, and an owner that does not exist. Each pod must still come out with what was gathered up
// to that point.
TEST_F(PodsStreamTest, OwnerLoopsLongChainsAndUnreadableOwnersEndTheWalk) {
  api_.Put(kube::Namespace("default"));
  // a -> b -> a: a loop that controllers never make but nothing forbids.
  api_.Put(kube::Workload("ReplicaSet", "default", "a", {{.name = "b"}}));
  api_.Put(kube::Workload("ReplicaSet", "default", "b", {{.name = "a"}}));
  // c0 -> c1 -> ... -> c39
  for (int i = 0; i < 40; i++) {
    std::vector<kube::Owner> owner;
    // The last Deployment, c39, has no owner, so the chain is finite. At 40 links it is still far
    // longer than the limit of 16, which has to be what ends the walk.
    if (i < 39) owner.push_back({.kind = "Deployment", .name = "c" + std::to_string(i + 1)});
    api_.Put(kube::Workload("Deployment", "default", "c" + std::to_string(i), owner));
  }
  api_.Put(kube::Pod({.name = "looped", .owners = {{.name = "a"}}, .containers = {{.id = "docker://l"}}}));
  api_.Put(kube::Pod({.name = "chained", .owners = {{.kind = "Deployment", .name = "c0"}},
                      .containers = {{.id = "docker://c"}}}));
  api_.Put(kube::Pod({.name = "orphan", .owners = {{.name = "gone"}}, .containers = {{.id = "docker://o"}}}));

  ::testing::internal::CaptureStderr();
  std::unique_ptr<PodsStream> stream = Open();
  std::map<std::string, podEvent> pods = Read(*stream, 3);
  api_.EndWatches();  // the next watch replays them: a lasting loop or depth is told once for its pod
  Read(*stream, 3);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::Occurrences(warnings, "owner references of pod looped/default loop back to ReplicaSet "
                                           "(apps/v1) - a; not following it\n"),
            1u)
      << warnings;
  EXPECT_EQ(testing::Occurrences(warnings, "owner chain of pod chained/default is deeper than 16; not following "
                                           "Deployment (apps/v1) - c16\n"),
            1u)
      << warnings;
  // c0 to c15 are the 16 owners followed. c16 is known from the reference in c15 and is named in
  // the warning, but it is not looked up, so the name c17 is never learned.
  EXPECT_THAT(warnings, Not(HasSubstr("c17")));
  // Fields are named after the owner's kind, so a second ReplicaSet replaces the first: the walk
  // goes a, then b, and b stays. It is the other way round with annotations, where the nearer
  // owner wins.
  EXPECT_EQ(Text(*pods.at("looped").podInfo->Metadata.Fields, "kubernetes_replicaset_name"), "b");
  EXPECT_EQ(Text(*pods.at("chained").podInfo->Metadata.Fields, "kubernetes_deployment_name"), "c15");
  // An owner that is not there gives its name only.
  const EventFields& orphan = *pods.at("orphan").podInfo->Metadata.Fields;
  EXPECT_EQ(Text(orphan, "kubernetes_replicaset_name"), "gone");
  EXPECT_EQ(Text(orphan, "kubernetes_replicaset_id"), "<missing>");
  EXPECT_TRUE(stream->Close().ok());
}

// A ReplicaSet whose owner references name itself again under a stale uid, as a hand edit or a faulty
// controller leaves them until the garbage collector removes them, besides its Deployment. The first lookup
// of the ReplicaSet in a conversion fails, and the walk goes on from its last reading; the lookup of the same
// name deeper in that walk answers with a new version, or answers 404, which replaces or forgets that
// reading while the walk still reads it. The pod comes whole, with what its owners gave it, and the loop is
// told once however often the pod is converted.
TEST_F(PodsStreamTest, AnOwnerLookedUpAgainDeeperInItsOwnWalkLeavesTheWalkWhole) {
  struct Case {
    std::string owner;  // the ReplicaSet's name
    int inner;          // what the lookup deeper in the walk answers
  };
  // 200 stands for no fault at all: the deeper lookup gets the server's real answer. The 404 is
  // queued as a fault, although the object is still there.
  const std::vector<Case> cases = {{"renewed", 200}, {"gone", 404}};
  api_.Put(kube::Namespace("default"));
  const auto replicaset = [](const Case& c) {
    // The reference to itself comes before the one to the Deployment. The walk thus meets the
    // repeated lookup first and must still have the rest of the owner list to go on with, or the
    // Deployment's fields and annotations would be missing.
    return kube::Workload("ReplicaSet", "default", c.owner,
                          {{.name = c.owner, .uid = "stale-uid"}, {.kind = "Deployment", .name = "d-" + c.owner}});
  };
  // A different IP is enough to make the server send a new record for the pod, and so to have it
  // converted again.
  const auto pod = [](const Case& c, const std::string& ip) {
    return kube::Pod({.name = "pod-" + c.owner, .pod_ip = ip, .owners = {{.name = c.owner}},
                      .containers = {{.id = "docker://" + c.owner}}});
  };
  for (const Case& c : cases) {
    api_.Put(kube::Workload("Deployment", "default", "d-" + c.owner, {}, {{"fernwick.dev/index", "dep-" + c.owner}}));
    api_.Put(replicaset(c));
    api_.Put(pod(c, "10.0.0.1"));
  }

  ::testing::internal::CaptureStderr();
  // With a time to live of zero each lookup goes to the server. With the usual five minutes the
  // cache could answer in its place, and the faults queued below would not be met.
  std::unique_ptr<PodsStream> stream =
      NewPodsStream(NewClient(core::Duration::zero()), nullptr, nullptr, "node-1", "", "", "kubernetes_", clock_);
  std::map<std::string, podEvent> read = Read(*stream, cases.size());
  std::map<std::string, podEvent> walked;
  for (const Case& c : cases) {
    const std::string path = "/apis/apps/v1/namespaces/default/replicasets/" + c.owner;
    api_.Put(replicaset(c));  // a new resource version
    // The order of the two faults decides the case: the 503 is for the first lookup, which makes
    // the walk fall back on its last reading, and the 404 is for the one deeper in the walk. Both
    // are in place before the pod changes.
    api_.FailNext(503, 1, path);
    if (c.inner != 200) api_.FailNext(c.inner, 1, path);
    const size_t asked = api_.RequestsTo(path).size();
    api_.Put(pod(c, "10.0.0.2"));
    walked.merge(Read(*stream, 1));
    // Exactly two requests: the failed one and the repeated one. A third would mean that the loop
    // had been followed another round.
    EXPECT_EQ(api_.RequestsTo(path).size(), asked + 2) << c.owner;
  }
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stream->Close().ok());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    const PodInfo& before = *read.at("pod-" + c.owner).podInfo;
    const PodInfo& after = *walked.at("pod-" + c.owner).podInfo;
    EXPECT_EQ(after.Metadata.Annotations, before.Metadata.Annotations);
    EXPECT_EQ(after.Metadata.Annotations.at("fernwick.dev/index"), "dep-" + c.owner);
    for (const std::string field : {"kubernetes_replicaset_name", "kubernetes_replicaset_id",
                                    "kubernetes_deployment_name", "kubernetes_deployment_id"}) {
      EXPECT_EQ(Text(*after.Metadata.Fields, field), Text(*before.Metadata.Fields, field)) << field;
    }
    // The ID is the one in the ReplicaSet's own metadata, not the "stale-uid" that its reference
    // to itself carries.
    EXPECT_EQ(Text(*after.Metadata.Fields, "kubernetes_replicaset_id"), "uid-replicaset-" + c.owner);
    EXPECT_EQ(Texts(*after.Metadata.Fields, "kubernetes_deployment_labels"),
              std::vector<std::string>{"app=d-" + c.owner});
    EXPECT_EQ(testing::Occurrences(warnings, "owner references of pod pod-" + c.owner + "/default loop back to "
                                                 "ReplicaSet (apps/v1) - " + c.owner + "; not following it\n"),
              1u)
        << warnings;
  }
}

// A Secret's metadata holds its data (the last applied configuration annotation copies it) and nothing of a
// ConfigMap is meant for events: an owner reference to either is not followed, whoever wrote it.
TEST_F(PodsStreamTest, SecretsAndConfigMapsAreNeverFollowedAsOwners) {
  // Lets every annotation through as a field, so the filter cannot be what keeps the Secret's
  // annotation out of the events.
  conf_.AnnotationsFilters = {core::Regexp::Compile(".*").value()};
  api_.Put(kube::Namespace("default"));
  api_.Put(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"creds","namespace":"default",)"
           R"("uid":"uid-secret","labels":{"leak":"label"},"annotations":{)"
           R"("kubectl.kubernetes.io/last-applied-configuration":"{\"data\":{\"password\":\"aHVudGVy\"}}"}}})");
  api_.Put(kube::Workload("ReplicaSet", "default", "web-rs"));
  // "configmap" is in lower case on purpose: the kind must be recognised whatever its case. The
  // ReplicaSet comes last, which shows that the walk skips the two refused owners and goes on with
  // the next.
  const std::vector<kube::Owner> owners = {{.kind = "Secret", .name = "creds", .api_version = "v1"},
                                           {.kind = "configmap", .name = "conf", .api_version = "v1"},
                                           {.name = "web-rs"}};
  auto pod = [&](const std::string& ip) {
    return kube::Pod({.name = "holder", .pod_ip = ip, .owners = owners, .containers = {{.id = "docker://h"}}});
  };
  api_.Put(pod("10.0.0.1"));

  ::testing::internal::CaptureStderr();
  std::unique_ptr<PodsStream> stream = Open();
  Read(*stream, 1);
  api_.Put(pod("10.0.0.2"));
  // Read returns a temporary map that is gone at the end of this statement; the clone keeps the
  // fields for the checks below.
  const EventFields fields = Read(*stream, 1).at("holder").podInfo->Metadata.Fields->Clone();
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stream->Close().ok());

  EXPECT_EQ(Text(fields, "kubernetes_replicaset_name"), "web-rs");  // other kinds as before
  for (const auto& [name, value] : fields.V) {
    EXPECT_THAT(name, Not(HasSubstr("secret"))) << name;
    EXPECT_THAT(name, Not(HasSubstr("configmap"))) << name;
    EXPECT_THAT(value.String(), Not(HasSubstr("aHVudGVy"))) << name;
  }
  // Looking at the fields alone would not be enough. These two checks show that neither object was
  // even asked for.
  EXPECT_TRUE(api_.RequestsTo("/api/v1/namespaces/default/secrets").empty());
  EXPECT_TRUE(api_.RequestsTo("/api/v1/namespaces/default/configmaps").empty());
  const std::string warning = "pod holder/default names Secret creds as its owner; not following it\n";
  ASSERT_THAT(warnings, HasSubstr(warning));
  EXPECT_EQ(warnings.find("as its owner", warnings.find(warning) + warning.size()), std::string::npos)
      << warnings;  // once for the pod, whatever it names and however often it changes
}

// One large label would otherwise travel with every event of the pod.
TEST_F(PodsStreamTest, LabelsAndAnnotationsOfAPodAddABoundedAmountToItsEvents) {
  // The limit is 8192 bytes, as the warning says. The value of "huge" fills it alone, and with its
  // key it no longer fits. Each note takes 4096 bytes and a key of 6, so two of them come to at
  // least 8204: the first fits and the second does not. Leaving out "huge" does not stop "note-1"
  // from being added.
  conf_.AnnotationsFilters = {core::Regexp::Compile("^note").value()};
  api_.Put(kube::Namespace("default"));
  api_.Put(kube::Pod({.name = "big",
                      .labels = {{"app", "web"}, {"huge", std::string(input::kMaxLabelBytes, 'x')}},
                      .annotations = {{"note-1", std::string(input::kMaxLabelBytes / 2, 'n')},
                                      {"note-2", std::string(input::kMaxLabelBytes / 2, 'n')}},
                      .containers = {{.id = "docker://b"}}}));
  // The warnings told are the process's: a run of this test before left the pod told. Its labels fitting
  // forgets that.
  input::LabelWarnings::Process().Fitted("pod big/default", input::kMaxLabelBytes);
  ::testing::internal::CaptureStderr();
  std::unique_ptr<PodsStream> stream = Open();
  const EventFields fields = Read(*stream, 1).at("big").podInfo->Metadata.Fields->Clone();
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stream->Close().ok());
  EXPECT_THAT(Texts(fields, "kubernetes_pod_labels"), UnorderedElementsAre("app=web"));
  EXPECT_THAT(Texts(fields, "kubernetes_pod_annotations"),
              UnorderedElementsAre("note-1=" + std::string(input::kMaxLabelBytes / 2, 'n')));
  EXPECT_THAT(warnings, HasSubstr("labels and annotations of pod big/default exceed 8192 bytes; left out of its "
                                  "events: huge, note-2\n"));
}

TEST_F(PodsStreamTest, AnOwnerRefusedToUsIsWarnedAboutOnceInTenMinutes) {
  const std::string counter = "kube_http_client_resolve_error_apps/v1_ReplicaSet_counter";
  // The counter belongs to the process and other tests may have raised it, so the check below
  // compares the difference.
  const int64_t before = core::metrics::GetCounter(counter)->Get();
  api_.Put(kube::Namespace("default"));
  api_.Put(kube::Workload("ReplicaSet", "default", "locked"));
  const std::string path = "/apis/apps/v1/namespaces/default/replicasets/locked";
  // Two refusals for two conversions of the pod. The third conversion reads the owner although the
  // clock has not moved, so a refused owner, unlike a refused namespace, is asked for again each
  // time.
  api_.FailNext(403, 2, path);
  auto pod = [&](const std::string& ip) {
    return kube::Pod({.name = "p", .pod_ip = ip, .owners = {{.name = "locked"}}, .containers = {{.id = "docker://p"}}});
  };
  api_.Put(pod("10.0.0.1"));

  ::testing::internal::CaptureStderr();
  std::unique_ptr<PodsStream> stream = Open();
  Read(*stream, 1);
  api_.Put(pod("10.0.0.2"));
  Read(*stream, 1);
  std::string warnings = ::testing::internal::GetCapturedStderr();
  // The counter rises with each failed lookup, also when the warning is held back.
  EXPECT_EQ(core::metrics::GetCounter(counter)->Get() - before, 2);
  size_t first = warnings.find("failed to load object ReplicaSet (apps/v1) - locked.");
  ASSERT_NE(first, std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("failed to load object", first + 1), std::string::npos) << warnings;

  // A read that succeeds forgets the warning; the next refusal warns at once.
  api_.Put(pod("10.0.0.3"));
  EXPECT_EQ(Text(*Read(*stream, 1).at("p").podInfo->Metadata.Fields, "kubernetes_replicaset_id"),
            "uid-replicaset-locked");
  EXPECT_TRUE(stream->Close().ok());
  api_.FailNext(403, 1, path);
  ::testing::internal::CaptureStderr();
  stream = Open();  // a fresh cache asks again
  Read(*stream, 1);
  warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(warnings, HasSubstr("failed to load object ReplicaSet (apps/v1) - locked."));
  EXPECT_TRUE(stream->Close().ok());
}

TEST_F(PodsStreamTest, ConfigurationResourcesAreListedInPagesAndAppliedToMatchingContainers) {
  // One resource to a page: the four configurations below need at least four requests, so a stream
  // that stopped after the first page would miss three of them.
  conf_.ListLimit = 1;
  api_.Put(kube::Namespace("default"));
  auto configuration = [](const std::string& name, const std::string& spec, const std::string& annotations) {
    return R"({"apiVersion":"fernwick.dev/v1","kind":"configuration","metadata":{"name":")" + name +
           R"(","annotations":)" + annotations + R"(},"spec":)" + spec + "}";
  };
  // Both conditions have to hold. A label is matched as the text "tier=web", which is why the
  // anchored pattern spells out key and value. The annotation "other/x" lies outside fernwick.dev/
  // and must not reach the pod.
  api_.Put(configuration("a-web", R"({"kubernetes_container_name":"^app$","kubernetes_pod_labels":"^tier=web$"})",
                         R"({"fernwick.dev/index":"cfg-a","fernwick.dev/source":"cfg-a","other/x":"1"})"));
  // "(" is not a valid pattern. The resource must then apply to nothing, although its other
  // condition, ".*", matches every pod name: dropping just the broken condition would hand
  // "sourcetype" to all of them.
  api_.Put(configuration("b-broken", R"({"kubernetes_container_name":"(","kubernetes_pod_name":".*"})",
                         R"({"fernwick.dev/sourcetype":"broken"})"));
  // An empty spec sets no condition and so matches any container.
  api_.Put(configuration("c-all", "{}", R"({"fernwick.dev/index":"cfg-c","fernwick.dev/output":"devnull"})"));
  api_.Put(configuration("d-db", R"({"kubernetes_pod_labels":"tier=db"})", R"({"fernwick.dev/host":"db"})"));
  api_.Put(kube::Pod({.name = "web", .labels = {{"tier", "web"}}, .annotations = {{"fernwick.dev/source", "pod"}},
                      .containers = {{.name = "app", .id = "docker://w"}}}));
  api_.Put(kube::Pod({.name = "sidecar-only", .labels = {{"tier", "web"}},
                      .containers = {{.name = "proxy", .id = "docker://s"}}}));
  api_.Put(kube::Pod({.name = "starting", .labels = {{"tier", "db"}}, .containers = {{.name = "db"}}}));

  // Listed by the first Next, where a Close can abandon the listing.
  std::unique_ptr<PodsStream> stream = Open();
  EXPECT_TRUE(api_.RequestsTo("/apis/fernwick.dev/v1/configurations").empty());
  ::testing::internal::CaptureStderr();
  std::map<std::string, podEvent> pods = Read(*stream, 3);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(api_.RequestsTo("/apis/fernwick.dev/v1/configurations").size(), 4u);
  EXPECT_THAT(warnings, HasSubstr("failed to compile the regexp ("));

  using Map = std::map<std::string, std::string>;
  // Three sources meet here: the pod's own "source" wins over that of a-web, the index of a-web
  // wins over that of c-all, and "output" comes from c-all because nothing else sets it.
  EXPECT_EQ(pods.at("web").podInfo->Metadata.Annotations,
            (Map{{"fernwick.dev/source", "pod"}, {"fernwick.dev/index", "cfg-a"}, {"fernwick.dev/output", "devnull"}}));
  // The label matches a-web but the container is called "proxy", not "app", so c-all alone applies
  // and gives the index this time.
  EXPECT_EQ(pods.at("sidecar-only").podInfo->Metadata.Annotations,
            (Map{{"fernwick.dev/index", "cfg-c"}, {"fernwick.dev/output", "devnull"}}));
  EXPECT_TRUE(pods.at("starting").podInfo->Metadata.Annotations.empty());  // no container yet
  EXPECT_TRUE(stream->Close().ok());
}

TEST_F(PodsStreamTest, CloseEndsAWaitingNext) {
  std::unique_ptr<PodsStream> stream = Open();
  // The first Next opens the watch and reports it. There are no pods, so the next call has nothing
  // to return and waits until Close.
  ASSERT_TRUE(IsStreamContinue(stream->Next().error()));
  std::thread closer([&] {
    // Close is held back until the server has the watch open. Should it still run before the main
    // thread is back in Next, the result is the same, since Next on a closed stream also gives the
    // end.
    api_.WaitWatches(1, "pods");
    EXPECT_TRUE(stream->Close().ok());
  });
  EXPECT_TRUE(IsEndOfStream(stream->Next().error()));
  closer.join();
}

// A namespace the server will not show (a role without "get" on namespaces): its pods come without what
// the namespace gives, it is asked for once per time to live however many pods and replays there are, and
// warned about once; once it can be read again, that is told once and the namespace's settings reach the
// pods.
TEST_F(PodsStreamTest, ARefusedNamespaceIsAskedForOncePerTimeToLiveAndWarnedAboutOnce) {
  api_.Put(kube::Namespace("shop", {{"fernwick.dev/index", "shop-idx"}}));
  const auto pod = [](int n) {
    const std::string name = "p" + std::to_string(n);
    return kube::Pod({.namespace_ = "shop", .name = name, .containers = {{.id = "docker://" + name}}});
  };
  for (int n = 1; n <= 6; n++) api_.Put(pod(n));
  const std::string path = "/api/v1/namespaces/shop";
  // Far more refusals than the test can use up, so the namespace stays unreadable until
  // ClearFaults and not for a number of requests.
  api_.FailNext(403, 1000000, path);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::unique_ptr<PodsStream> stream = Open();
  std::vector<std::shared_ptr<const PodInfo>> refused;
  for (int replay = 0; replay < 2; replay++) {
    for (auto& [name, event] : Read(*stream, 6)) refused.push_back(event.podInfo);
    // EndWatches can end only a watch that is open. Without this wait it could come too early, and
    // the next Read would wait for a replay that never starts.
    ASSERT_TRUE(api_.WaitWatches(1, "pods"));
    api_.EndWatches();
  }
  const size_t asked = api_.RequestsTo(path).size();
  clock_.Advance(std::chrono::minutes(5));  // the time to live of the client's cache
  // Cleared before p7 is put and before the next read, so the first lookup after the time to live
  // has run out succeeds.
  api_.ClearFaults();
  api_.Put(pod(7));
  // The loop above ended the watch a second time, so the six pods are replayed once more. p7 makes
  // seven names.
  const std::shared_ptr<const PodInfo> allowed = Read(*stream, 7).at("p7").podInfo;
  EXPECT_TRUE(stream->Close().ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  // Two replays of six pods are 12 conversions with a single request between them: the refusal
  // itself is remembered. The second request, counted below, is the one made after the time to
  // live.
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(api_.RequestsTo(path).size(), 2u);
  ASSERT_EQ(refused.size(), 12u);
  for (const auto& p : refused) {
    EXPECT_EQ(p->Metadata.Annotations.count("fernwick.dev/index"), 0u) << p->Name;
    EXPECT_EQ(p->NamespaceFields, nullptr) << p->Name;
  }
  EXPECT_EQ(allowed->Metadata.Annotations.at("fernwick.dev/index"), "shop-idx");
  // What the namespace gave is kept apart too, so that the pods set up without it can be told apart.
  ASSERT_NE(allowed->NamespaceFields, nullptr);
  EXPECT_EQ(Texts(*allowed->NamespaceFields, "kubernetes_namespace_labels"),
            std::vector<std::string>{"kubernetes.io/metadata.name=shop"});
  // The failure goes to standard error and the recovery to standard output, which is why the test
  // captures both.
  EXPECT_EQ(testing::Occurrences(err, "Failed to load namespace shop. "), 1u) << err;
  EXPECT_EQ(testing::Occurrences(out, "namespace shop loads again after failing\n"), 1u) << out;
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::client::http
