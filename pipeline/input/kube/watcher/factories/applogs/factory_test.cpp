/*
 * Lays out a node in a temporary directory, builds pods whose annotations name volumes on it, and
 * checks which log lines the factory's handlers ship. The host and kubelet roots stand beside an
 * "outside" directory that no volume may lead to. A reading test writes its files, creates a
 * handler, waits for the lines, closes the handler and then compares the messages. The refusal
 * tests expect a null handler without an error, or an error from the factory itself.
 */
#include "pipeline/input/kube/watcher/factories/applogs/factory.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/metrics/metrics.h"
#include "pipeline/input/docker/watcher/factories/factory_testing.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::kube::watcher::factories::applogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::PodInfo;
using fakes::Eventually;
using ::testing::ElementsAre;
using Handler = pipeline::watcher::Handler;
namespace testutil = docker::watcher::factories::testutil;

constexpr char kHash[] = "0123456789abcdef0123456789abcdef";

class KubeAppLogsFactoryTest : public ::testing::Test {
 protected:
  // The secret exists for each test, so a reader that left its root would ship a line and spoil an
  // exact comparison, instead of finding nothing and passing unnoticed.
  KubeAppLogsFactoryTest() {
    fs::create_directories(node_.tmp.Path("outside"));
    std::ofstream(node_.tmp.Path("outside/secret.log")) << "secret\n";
  }

  // Leaves kubeClient null, so a claim volume must bring the name of its bound volume along. The
  // short polling and walking intervals let files that appear during a test be found within a few
  // tens of milliseconds.
  FactorySettings Settings() {
    FactorySettings s;
    s.product = "kubernetes";
    s.pipelineBuilder = NewPipelineBuilder("applogs").SetOutputBuilder(node_.outputs->Get(""));
    s.root = host_;
    s.kubeletRoot = kubelet_;
    s.db = node_.ackDb;
    s.annotations.Host = "node1";
    s.defaultGlob = "*.log";
    s.defaultPollingInterval = 10ms;
    s.defaultWalkingInterval = 20ms;
    s.ackWait = 5s;
    s.defaultFileInputBufferSize = 256;
    s.defaultFileInputLineMaxSize = 1 << 20;
    s.defaultFileInputChecksumSize = 128;
    s.outputFactory = node_.outputs;
    return s;
  }

  // The result is dereferenced unchecked, which holds because Settings gives a positive walking
  // interval, the one thing NewFactory checks.
  std::shared_ptr<pipeline::watcher::Factory> Make() { return *NewFactory(Settings()); }

  // A running pod with one container that mounts every volume; `annotations` hold its settings.
  static std::shared_ptr<PodInfo> Pod(std::map<std::string, std::string> annotations,
                                      std::vector<client::VolumeInfo> volumes, std::string uid = "uid-1") {
    auto pod = std::make_shared<PodInfo>();
    pod->ID = std::move(uid);
    pod->Name = "web-1";
    pod->Namespace = "shop";
    pod->Path = "web-1/shop";
    pod->Phase = "Running";
    pod->Metadata.Annotations = std::move(annotations);
    pod->Metadata.Fields->V.insert_or_assign("pod", std::string("web-1"));
    client::ContainerInfo c;
    c.ID = "c1";
    c.Name = "app";
    c.State = "Running";
    auto fields = std::make_shared<EventFields>();
    fields->V.insert_or_assign("container", std::string("app"));
    c.Fields = fields;
    pod->Containers.emplace(c.ID, std::move(c));
    for (client::VolumeInfo& v : volumes) {
      // A single mounting container is what makes the factory add that container's fields to the
      // pod's.
      v.Containers = {"c1"};
      // The name is copied first because v is moved into the map in the same call that needs its
      // name as the key.
      std::string name = v.Name;
      pod->Volumes.emplace(std::move(name), std::move(v));
    }
    return pod;
  }

  // The entry is called after its volume: "logs" gives the key fernwick.dev/volume.logs-logs-name
  // with the value logs. A recursive entry brings its own expression for names ending in .log,
  // while a plain one relies on the default glob.
  static std::map<std::string, std::string> Entry(const std::string& volume, bool recursive = false) {
    std::map<std::string, std::string> a = {{"fernwick.dev/volume." + volume + "-logs-name", volume}};
    if (recursive) {
      a["fernwick.dev/volume." + volume + "-logs-recursive"] = "true";
      a["fernwick.dev/volume." + volume + "-logs-match"] = R"(\.log$)";
    }
    return a;
  }

  // Must build the same path as the factory does for an emptyDir; key is the pod's uid or its
  // config hash.
  std::string EmptyDir(const std::string& key, const std::string& name) {
    const std::string dir = kubelet_ + "/pods/" + key + "/volumes/kubernetes.io~empty-dir/" + name;
    fs::create_directories(dir);
    return dir;
  }

  // Null can mean a failed call or a pod with nothing to read. The failure is recorded here, so
  // callers that need a handler just check for null.
  std::unique_ptr<Handler> Create(pipeline::watcher::Factory& f, const std::shared_ptr<PodInfo>& pod) {
    core::Result<std::unique_ptr<Handler>> h = f.Create(pod);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? std::move(*h) : nullptr;
  }

  // Declared first, as the two roots below are paths inside its temporary directory and are
  // initialised after it.
  testutil::Node node_;
  const std::string host_ = node_.tmp.Path("rootfs");
  const std::string kubelet_ = node_.tmp.Path("kubelet");
};

TEST_F(KubeAppLogsFactoryTest, VolumesOfEachKindAreFoundOnTheNode) {
  const std::string empty_dir = EmptyDir("uid-1", "logs");
  // The file lies one level down, which is why the entry for this volume is the recursive one.
  fs::create_directories(empty_dir + "/app");
  std::ofstream(empty_dir + "/app/app.log") << "from empty dir\n";
  fs::create_directories(host_ + "/var/log/app");
  std::ofstream(host_ + "/var/log/app/host.log") << "from host path\n";
  const std::string claim = kubelet_ + "/pods/uid-1/volumes/kubernetes.io~csi/pv-1";
  fs::create_directories(claim);
  std::ofstream(claim + "/claim.log") << "from claim\n";
  // A directory of that name deeper down is not the claim's.
  fs::create_directories(kubelet_ + "/pods/uid-1/volumes/kubernetes.io~aaa/x/pv-1");
  // Its plugin directory sorts before kubernetes.io~csi, so a search that went deeper would come
  // upon this one first and ship the wrong line.
  std::ofstream(kubelet_ + "/pods/uid-1/volumes/kubernetes.io~aaa/x/pv-1/deep.log") << "too deep\n";

  client::VolumeInfo claim_volume{"data", "persistentVolumeClaim"};
  // With the bound volume's name filled in, the claim is found although the factory has no client.
  claim_volume.PVCName = "pv-1";
  claim_volume.PVCStorageClass = "standard";
  std::map<std::string, std::string> annotations = Entry("logs", true);
  annotations.merge(Entry("host"));
  annotations.merge(Entry("data"));
  auto pod = Pod(annotations, {{"logs", "emptyDir"}, {"host", "hostPath", "/var/log/app"}, claim_volume});

  core::metrics::Rate* rate = core::metrics::GetRate("kube_app_logs_handlers_rate");
  // The rate is looked up by name and shared by the tests of this process, so extremes left by
  // another test have to go first.
  rate->Reset();
  auto factory = Make();
  auto handler = Create(*factory, pod);
  ASSERT_NE(handler, nullptr);
  // Three entries on three directories make three live watchers at the peak.
  EXPECT_EQ(rate->Get()->Max, 3);
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= 3; }));
  // The source is made of the product, the volume and the path below the volume, so the file in
  // the subdirectory keeps "app/" in its source.
  EXPECT_THAT(node_.splunk->messages_from("/kubernetes/logs/logs:app/app.log"), ElementsAre("from empty dir"));
  EXPECT_THAT(node_.splunk->messages_from("/kubernetes/logs/host:host.log"), ElementsAre("from host path"));
  EXPECT_THAT(node_.splunk->messages_from("/kubernetes/logs/data:claim.log"), ElementsAre("from claim"));
  // The pod's and the one mounting container's fields go with the events.
  const pipeline::Event& event = *node_.splunk->events()[0];
  for (const char* key : {"pod", "container"}) {
    const FieldValue* v = event.Fields.Find(key);
    // A field may sit on the event or in the base fields it shares with others; either place will
    // do.
    if (v == nullptr && event.BaseFields() != nullptr) v = event.BaseFields()->Find(key);
    EXPECT_NE(v, nullptr) << key;
  }
  EXPECT_TRUE(handler->Close().ok());
  EXPECT_EQ(rate->Get()->Min, 0);
  // The wait above ends at three or more, so the exact count after Close is what shows that the
  // file too deep was not read and that no line came twice.
  EXPECT_EQ(node_.splunk->published(), 3u);
}

// Each entry would cost a watcher, and entries that select the same files of one directory would ship its
// lines once each.
TEST_F(KubeAppLogsFactoryTest, EntriesAreBoundedAndEntriesThatSelectAlikeAreOne) {
  // Sorted by name the entries are d00 to d19, h1, h2 and v00 to v19, 42 in all. The first 32 of
  // them end at v09: twenty d, two h and ten v.
  std::map<std::string, std::string> annotations;
  // Two volumes that are one directory: the paths differ by a trailing slash, so comparing them as
  // text would give two readers.
  std::vector<client::VolumeInfo> volumes = {{"host-a", "hostPath", "/var/log/app"},
                                             {"host-b", "hostPath", "/var/log/app/"}};
  std::vector<std::string> dirs = {EmptyDir("uid-1", "data"), host_ + "/var/log/app"};
  std::ofstream(dirs[0] + "/app.log") << "data\n";
  fs::create_directories(dirs[1]);
  std::ofstream(dirs[1] + "/app.log") << "host\n";
  for (int i = 0; i < 20; i++) {
    const std::string entry = fmt::format("d{:02}", i);
    annotations["fernwick.dev/volume." + entry + "-logs-name"] = "data";
    // The index differs between entries that select the same files. It does not make them distinct
    // readers, but it shows later which entry built the pipeline.
    annotations["fernwick.dev/volume." + entry + "-logs-index"] = entry;
  }
  // h1 names host-b and h2 names host-a, so the winner is settled by the entry's name and not by
  // the volume's or by the order of the volumes.
  annotations["fernwick.dev/volume.h1-logs-name"] = "host-b";
  annotations["fernwick.dev/volume.h2-logs-name"] = "host-a";
  volumes.push_back({"data", "emptyDir"});
  // Past the bound of 32 entries by name: v13 and later are refused.
  for (int i = 0; i < 20; i++) {
    const std::string name = fmt::format("v{:02}", i);
    annotations["fernwick.dev/volume." + name + "-logs-name"] = name;
    volumes.push_back({name, "emptyDir"});
    const std::string dir = EmptyDir("uid-1", name);
    std::ofstream(dir + "/app.log") << name << "\n";
    // From here on dirs lists the twelve directories that should be watched: data, the host path
    // and v00 to v09. The other ten have a file too, so reading one of them would show.
    if (i < 10) dirs.push_back(dir);
  }
  core::metrics::Rate* rate = core::metrics::GetRate("kube_app_logs_handlers_rate");
  rate->Reset();
  ::testing::internal::CaptureStderr();
  // Standard error is captured just around these two calls, since both warnings checked at the end
  // are logged while the handler is created.
  auto factory = Make();
  auto handler = Create(*factory, Pod(annotations, volumes));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(rate->Get()->Max, 2 + 10);  // data, host, v00 to v09
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= 12; }));
  // Two further walks of every watcher, each finding a file of its own: readers that should not be have
  // had their walks too.
  for (const char* round : {"later", "last"}) {
    // The text is the round's name, so counting messages equal to it tells how many of the twelve
    // directories have been read in that round.
    for (const std::string& dir : dirs) std::ofstream(dir + "/" + round + ".log") << round << "\n";
    ASSERT_TRUE(Eventually([&] {
      const std::vector<std::string> got = node_.splunk->messages();
      return static_cast<size_t>(std::count(got.begin(), got.end(), round)) >= dirs.size();
    }));
  }
  EXPECT_TRUE(handler->Close().ok());

  // The wanted list has 36 lines: twelve first ones, then twelve for each round. A directory read
  // by two watchers would add lines and fail the comparison.
  std::vector<std::string> want = {"data", "host"};
  for (int i = 0; i < 10; i++) want.push_back(fmt::format("v{:02}", i));
  want.insert(want.end(), dirs.size(), "later");
  want.insert(want.end(), dirs.size(), "last");
  // The order is left open because the watchers run side by side and their lines mix.
  EXPECT_THAT(node_.splunk->messages(), ::testing::UnorderedElementsAreArray(want));
  for (const EventPtr& e : node_.splunk->events()) {
    if (e->Message.view() == "data") {
      // The twenty d entries all select this file, and d00 comes first by name, so its index is
      // the one on the event.
      EXPECT_EQ(e->Annotations().Index, "d00");
    }
  }
  EXPECT_THAT(
      log, ::testing::HasSubstr("pod web-1/shop names 42 application log entries, more than 32; 10 of them, "
                                "from v10 on, are not read"));
  EXPECT_THAT(log,
              ::testing::HasSubstr("application log entries of pod web-1/shop that select the same files "
                                   "as an entry before them are left out: d01 (read by d00), "));
  // Together with the check above this covers both ends of the list: d00 takes in d01 to d19, and
  // h1 takes in h2, whose volume is the same directory.
  EXPECT_THAT(log, ::testing::HasSubstr("d19 (read by d00), h2 (read by h1)"));
}

TEST_F(KubeAppLogsFactoryTest, AStaticPodsEmptyDirIsUnderItsConfigHash) {
  std::ofstream(EmptyDir(kHash, "logs") + "/app.log") << "static\n";
  // A second file under the uid makes a lookup by the wrong key ship a line of its own, so the
  // mistake cannot pass for a slow walk.
  std::ofstream(EmptyDir("uid-1", "logs") + "/app.log") << "by uid\n";
  std::map<std::string, std::string> annotations = Entry("logs");
  annotations["kubernetes.io/config.hash"] = kHash;
  annotations["kubernetes.io/config.mirror"] = kHash;
  auto mirror = Pod(annotations, {{"logs", "emptyDir"}});
  mirror->ConfigHash = kHash;  // the pods stream found the kubelet's files of the static pod
  auto factory = Make();
  auto handler = Create(*factory, mirror);
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= 1; }));
  EXPECT_TRUE(handler->Close().ok());
  EXPECT_THAT(node_.splunk->messages(), ElementsAre("static"));
}

TEST_F(KubeAppLogsFactoryTest, NothingIsReadThroughALinkOutOfTheVolume) {
  const std::string dir = EmptyDir("uid-1", "logs");
  std::ofstream(dir + "/app.log") << "inside\n";
  // Six steps up from the volume (through kubernetes.io~empty-dir, volumes, uid-1, pods and
  // kubelet) reach the temporary directory, so this link does lead to the secret. A dangling link
  // would prove nothing.
  fs::create_symlink("../../../../../../outside/secret.log", dir + "/escape.log");
  fs::create_symlink(node_.tmp.Path("outside/secret.log"), dir + "/absolute.log");
  // A link to a directory, which matters because the entry is recursive: walking into it would
  // find secret.log.
  fs::create_symlink(node_.tmp.Path("outside"), dir + "/outdir");
  auto factory = Make();
  // Both file links have names ending in .log and so match the entry's expression, which leaves
  // their being links as the reason they are passed over.
  auto handler = Create(*factory, Pod(Entry("logs", true), {{"logs", "emptyDir"}}));
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= 1; }));
  // A file that appears later is found by a later walk; the links never are.
  std::ofstream(dir + "/later.log") << "later\n";
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= 2; }));
  EXPECT_TRUE(handler->Close().ok());
  EXPECT_THAT(node_.splunk->messages(), ElementsAre("inside", "later"));
}

TEST_F(KubeAppLogsFactoryTest, VolumesWhoseDirectoryWouldLeaveItsRootAreNotRead) {
  fs::create_directories(host_ + "/var/log");
  fs::create_symlink(node_.tmp.Path("outside"), host_ + "/var/log/absolute");
  // Three steps up from /var/log leave the host root and reach the real outside directory. The
  // targets have to exist, because a directory that is merely missing is accepted and waited for,
  // and the pod would get a handler.
  fs::create_symlink("../../../outside", host_ + "/var/log/relative");
  fs::create_directories(kubelet_ + "/pods");
  // The link is the pod's own directory, so the names in the path are all valid and just the
  // resolving step can refuse it.
  fs::create_symlink(node_.tmp.Path("outside"), kubelet_ + "/pods/uid-2");
  struct Case {
    std::string name;
    client::VolumeInfo volume;
    std::string uid = "uid-1";
  };
  // The two cases with ".." would reach the outside directory if joined as text:
  // /var/log/../../../outside under the host root, and ../../outside as a uid below pods.
  const std::vector<Case> cases = {
      {"host path with ..", {"v", "hostPath", "/var/log/../../../outside"}},
      {"host path not absolute", {"v", "hostPath", "outside"}},
      {"host path through an absolute link", {"v", "hostPath", "/var/log/absolute"}},
      {"host path through a link out of the root", {"v", "hostPath", "/var/log/relative"}},
      {"pod directory is a link out of the kubelet root", {"v", "emptyDir"}, "uid-2"},
      {"uid that is not one path segment", {"v", "emptyDir"}, "../../outside"},
      {"volume of another type", {"v", "configMap"}},
  };
  auto factory = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<std::unique_ptr<Handler>> h = factory->Create(Pod(Entry("v"), {c.volume}, c.uid));
    ASSERT_TRUE(h.ok()) << h.error().message();
    // Refusing a volume is no error of the factory: Create succeeds with a null handler, as for a
    // pod without entries.
    EXPECT_EQ(*h, nullptr);
  }
}

TEST_F(KubeAppLogsFactoryTest, EntriesDecideWhetherAPodGetsAHandler) {
  EmptyDir("uid-1", "logs");
  struct Case {
    std::string name;
    std::map<std::string, std::string> annotations;
  };
  // The first entry alone would give a handler, so the null result must come from the disabled one
  // beside it, although both name the same volume.
  std::map<std::string, std::string> disabled = Entry("logs");
  disabled["fernwick.dev/volume.off-logs-name"] = "logs";
  disabled["fernwick.dev/volume.off-logs-disabled"] = "true";
  // The third case has a glob but no name: the "logs" in its key is not taken for the volume's
  // name, though the pod has a volume called that.
  const std::vector<Case> cases = {
      {"no entries", {}},
      {"a volume the pod does not have", Entry("cache")},
      {"an entry without a name", {{"fernwick.dev/volume.logs-logs-glob", "*.log"}}},
      {"one disabled entry turns all off", disabled},
  };
  auto factory = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<std::unique_ptr<Handler>> h = factory->Create(Pod(c.annotations, {{"logs", "emptyDir"}}));
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, nullptr);
  }
  // A claim of a stopped pod is not looked up.
  auto stopped = Pod(Entry("data"), {{"data", "persistentVolumeClaim"}});
  stopped->Phase = "Succeeded";
  EXPECT_EQ(*factory->Create(stopped), nullptr);
  // A null object is answered with the error for a wrong type instead of being dereferenced.
  EXPECT_EQ(factory->Create(nullptr).error().message(), "invalid type for app logs factory");
}

TEST_F(KubeAppLogsFactoryTest, AWalkingIntervalThatIsNotPositiveIsRefused) {
  // Zero is the boundary: it is refused like a negative interval.
  for (core::Duration interval : {core::Duration::zero(), core::Duration(-1s)}) {
    // Fresh settings for each round, because they are moved into the factory. They differ from the
    // working ones in the interval alone, so the error can have no other cause.
    FactorySettings s = Settings();
    s.defaultWalkingInterval = interval;
    core::Result<std::shared_ptr<pipeline::watcher::Factory>> f = NewFactory(std::move(s));
    ASSERT_FALSE(f.ok());
    EXPECT_THAT(f.error().message(), ::testing::HasSubstr("walking interval must be positive"));
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::watcher::factories::applogs
